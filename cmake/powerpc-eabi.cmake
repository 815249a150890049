# Cross toolchain for the MPC5xx firmware: Debian's powerpc-linux-gnu GCC,
# used freestanding (no libc, no start files, EABI small-data model).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(CMAKE_C_COMPILER   powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_ASM_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_OBJCOPY      powerpc-linux-gnu-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE         powerpc-linux-gnu-size    CACHE FILEPATH "")

# Target options, applied by each cross project (firmware, guest programs)
# with add_compile_options/add_link_options. They are plain variables, read
# again at every configure, so no build tree keeps stale cached flags.
#
# The core: -mcpu=505 is GCC's entry for the MPC5xx family's RCPU (32-bit
# PowerPC, no MMU): the MPC8xx/5xx pipeline model, and none of the optional
# instructions the RCPU lacks (fsqrt, fsel, fres, frsqrte, mfocrf, isel,
# popcntb, 64-bit forms). -msoft-float keeps the compiler off the FPRs: no
# start-up sets MSR[FP], so any FP instruction would trap. -mmultiple lets
# prologues save registers with one stmw.
set(MPC5XX_CPU_OPTIONS -mcpu=505 -msoft-float -mmultiple)
# EABI with the two small-data areas (r13 for .sdata/.sbss, r2 for .sdata2),
# objects of up to 8 bytes in them; absolute code; no hosted environment.
set(MPC5XX_COMPILE_OPTIONS ${MPC5XX_CPU_OPTIONS}
  -meabi -msdata=eabi -G 8 -fno-pic -ffreestanding -fno-asynchronous-unwind-tables
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:ASM>:-Wa,-mregnames>)
# Static, position-dependent, no start files or libraries: every program
# brings its own link description and runtime.
set(MPC5XX_LINK_OPTIONS ${MPC5XX_CPU_OPTIONS} -nostdlib -static -no-pie
  LINKER:--build-id=none LINKER:-z,noexecstack)

# The compiler cannot link a test program without a runtime; check objects only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

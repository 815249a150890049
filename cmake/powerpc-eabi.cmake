# Cross toolchain for the MPC5xx firmware: Debian's powerpc-linux-gnu GCC,
# used freestanding (no libc, no start files, EABI small-data model).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(CMAKE_C_COMPILER   powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_ASM_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_OBJCOPY      powerpc-linux-gnu-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE         powerpc-linux-gnu-size    CACHE FILEPATH "")

# The compiler cannot link a test program without a runtime; check objects only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

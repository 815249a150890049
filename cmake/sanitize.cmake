# MPC555_SANITIZE: the host code (emulator, tests, benchmarks) built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any finding ends the
# program with an error, so a test that meets one fails. The cross-built
# firmware and guest programs are external projects and stay as they are.
# The store fast path still takes the place of Unicorn's entry points here
# (the sanitizer runtime defines none of them; tests/unicorn checks it in
# this tree too), but the runtime's allocator and checks change every cost:
# bench figures from this tree say nothing of the emulator's speed.
option(MPC555_SANITIZE "build the host code with -fsanitize=address,undefined" OFF)
if(MPC555_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 with -fsanitize=address warns of an uninitialized std::function
  # inside every std::regex it compiles (GCC PR 105616), a false report in
  # libstdc++'s own code. The plain build keeps the warning as an error.
  list(APPEND MPC555_WARNINGS -Wno-maybe-uninitialized)
endif()

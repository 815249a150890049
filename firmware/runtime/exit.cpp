// Termination of the RAM image. The runtime offers no way to register exit
// handlers or finalisers (the link refuses .fini_array), so there is
// nothing to run: the image stops on an invalid instruction and leaves the
// rest to whatever exception handling the loader installed.
extern "C" [[noreturn]] void exit(int status) {
  (void)status;
  asm volatile(".long 0x00000000");
  __builtin_unreachable();
}

// Greeting loop: set up both SCI channels, make SCI1 the console, then
// greet and wait for any byte, for ever.
#include "hello.hpp"
#include "serial.hpp"

namespace {

// LF first: putch turns it into CR LF, so every greeting starts a line.
const UNS8 greeting[] = "\n Hello World!";
static_assert(sizeof(greeting) == 15);

}  // namespace

void delay() {
  UNS32 delaycount = 0;
  do {
    // The empty asm hides the counter from the optimiser, which could
    // otherwise fold the loop away: the time it takes is its only effect.
    delaycount += 2;
    asm volatile("" : "+r"(delaycount));
  } while (delaycount < 1000);
}

extern "C" int main() {
  delay();
  serial::InitCom(0);
  serial::InitCom(1);
  serial::ioport = 0;
  delay();
  for (;;) {
    serial::puts(greeting);
    serial::GetSByte();  // any byte will do; it is dropped
  }
}

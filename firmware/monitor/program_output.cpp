// monitor-flash's call table output: module serial's calls, with the line
// start kept, so that the monitor's next line (a stop, a return) starts
// below what the program left unfinished. Through module serial, not the
// console's put: its polling pass would race the receive interrupt for
// SCI1's data register while the program runs with its interrupts on.
#include "monitor.hpp"
#include "serial.hpp"

namespace monitor {

namespace {

// A program goes on with its own line, but starts below one of the
// monitor's: the prompt, with a half-typed line, when gdb started it.
void begin(UNS8 last) {
  if (last_put < kProgramByte && !at_line_start()) {
    serial::putch('\n');
  }
  last_put = kProgramByte | last;
}

}  // namespace

UNS8 program_putchar(UNS8 c) {
  begin(c);
  return serial::putchar(c);
}

void program_putch(UNS8 c) {
  begin(c);
  serial::putch(c);
}

void program_puts(const UNS8* text) {
  while (*text != 0) {
    program_putch(*text++);
  }
}

// A number is at least one digit, and no line end.
void program_puth(UNS32 value, int width) {
  begin('0');
  serial::puth(value, width);
}

void program_puti(UNS32 value) {
  begin('0');
  serial::puti(value);
}

}  // namespace monitor

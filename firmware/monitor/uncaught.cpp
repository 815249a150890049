// monitor-ram's side of exceptions: the vector table is its loader's, in
// flash, so a fault ends the run as the board's does without a monitor.
#include "monitor.hpp"
#include "serial.hpp"

namespace monitor {

const char kVectorsLine[] = "vectors   the loader's in flash: exceptions not caught\n";

void arm_catching() {}
void arm_stop_key() {}
void interrupts_for_program(bool) {}
UNS8 install_handler(void (*)(UNS32)) { return 1; }  // nothing comes to forward
void stop_in_call() {}

// Nothing stops a program here: the commands for a stopped program only
// say why, and no breakpoint is ever set.
void registers(UNS8) { refuse("no exceptions caught here (see i): no stopped program"); }
void step(UNS8 width) { registers(width); }
void set_break(UNS8 width) { registers(width); }
void clear_break(UNS8 width) { registers(width); }
void plant() {}
void lift() {}
// No gdb link either: it could neither stop nor step a program. SCI2
// stays as InitCom sets it and nothing answers there. Only the hooks the
// shared code calls are here; the catching side calls the others.
void open_link() {}
void serve_link() {}
void link_exited(UNS32) {}

// The program's output is module serial's as it is: no stop line follows
// it here, and `returned` comes after the line of the `g` that ran it.
// The line typed so far needs showing only after gdb's business.
UNS8 program_putchar(UNS8 c) { return serial::putchar(c); }
void program_putch(UNS8 c) { serial::putch(c); }
void program_puts(const UNS8* text) { serial::puts(text); }
void program_puth(UNS32 value, int width) { serial::puth(value, width); }
void program_puti(UNS32 value) { serial::puti(value); }
void show_line() {}

void go_on() {
  for (;;) {
  }
}

}  // namespace monitor

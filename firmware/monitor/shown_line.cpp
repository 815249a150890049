// monitor-flash's prompt after the gdb link's business: the wait for the
// line was left for a program that gdb ran, or a stop, and the line typed
// so far comes again after the new prompt.
#include "monitor.hpp"
#include "serial.hpp"

namespace monitor {

void show_line() {
  if (line_open) {
    for (UNS16 i = 0; i < serial::Wcount; ++i) {
      put(serial::inbuf[i]);
    }
  }
}

}  // namespace monitor

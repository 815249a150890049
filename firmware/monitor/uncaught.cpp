// monitor-ram's side of exceptions: the vector table is its loader's, in
// flash, so a fault ends the run as the board's does without a monitor.
#include "monitor.hpp"

namespace monitor {

const char kVectorsLine[] = "vectors   the loader's in flash: exceptions not caught\n";

void arm_catching() {}

// Nothing stops a program here, so nothing goes on.
void resume(const Frame&) {
  for (;;) {
  }
}

}  // namespace monitor

// Example program for the monitor: load it with `l`, run it with `g`. It
// talks only through the monitor's call table and returns a value, which
// the monitor prints.
#include "calls.hpp"

namespace {

const UNS8 kHello[] = "hello from the example program, monitor table version ";
constexpr UNS32 kResult = 0x2A;

}  // namespace

extern "C" [[gnu::section(".text.app_main")]] UNS32 app_main(const MonitorCalls* monitor) {
  if (monitor->version < kMonitorCallsVersion) {
    return ~0u;  // an older table may lack what this program calls
  }
  monitor->puts(kHello);
  monitor->puti(monitor->version);
  monitor->putch('\n');
  monitor->ClearWatchdog();
  return kResult;
}

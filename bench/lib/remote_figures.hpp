#pragma once
// The gdb link's figures on monitor-flash: a g packet's and a 1 KiB m
// read's round trip in virtual time beside the least the line allows at
// its rate, a load at the full line rate, and what the stub costs in
// code, data and stack.
#include <cstdint>
#include <memory>
#include <string>

#include "loader/image.hpp"

namespace mpc555::bench {

class Report;

struct RemoteCode {
  std::uint32_t code = 0;  // .text and constants of the stub's object files
  std::uint32_t data = 0;  // their data and zeroed data (the packet buffer)
};
// From the linker's map: the input sections of the object files whose
// names start with `remote` (the stub's own files).
RemoteCode remote_code(const std::string& map_text);

struct RemoteTrip {
  std::uint64_t line_bytes = 0;  // request, the stub's '+', the reply, framing included
  double seconds = 0;            // first start bit of the request to the reply's last stop bit
  double line_seconds = 0;       // line_bytes x 10 bits at the line's rate
  double rate = 0;               // Bd, as SCC2BR and the system clock set it
};
struct RemoteTrips {
  RemoteTrip g, m1k;
};
RemoteTrips remote_trips(std::shared_ptr<const Image> monitor_flash);

// All free SRAM loaded as gdb's load sends it: X packets of random data,
// each as long as the announced size allows, back to back after each reply.
struct RemoteLoad {
  std::uint64_t data_bytes = 0, line_bytes = 0;
  double seconds = 0;       // virtual, first start bit to the last reply's end
  double line_limit = 0;    // B/s the line carries at its rate
  unsigned overruns = 0;    // SCI model notices
  bool matches = false;     // the memory holds the data afterwards
};
RemoteLoad remote_load(std::shared_ptr<const Image> monitor_flash);

// Deepest stack below __SP_INIT over a link session of every served
// packet (a breakpoint hit and a step included), and the stack's size.
struct RemoteStack {
  unsigned worst = 0;
  unsigned size = 0;
};
RemoteStack remote_stack(std::shared_ptr<const Image> monitor_flash);

// All of the above as figures "remote.*".
void report_remote(Report& report, const std::string& build);

}  // namespace mpc555::bench

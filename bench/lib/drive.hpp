#pragma once
// Driving the greeting loop from the host side: paced key presses, a chunk
// at a time, so that the queued input and the collected output stay small
// (both are part of the machine's state, copied by every snapshot).
#include <cstdint>

#include "console_line.hpp"
#include "cpu/machine.hpp"

namespace mpc555::bench {

// SCI1 has something queued, on the line or unread.
bool sci1_busy(Machine& m);

using support::frame_time;  // at the firmware's SCxBR

// An idle handler that ends the run once SCI1 is quiet.
void end_when_quiet(Machine& m);

// Boots to the console wait with the first greeting gone out (taken).
void boot_to_wait(Machine& m);

struct Driven {
  StopInfo stop{StopReason::TimeLimit, 0, 0, {}};  // the first stop that was not a bound, else the last
  std::uint64_t sent = 0;                // bytes sent on SCI1 and taken
  bool ok() const { return stop.reason == StopReason::TimeLimit || stop.reason == StopReason::Quit; }
};

// Presses `greetings` keys, paced, and takes what comes back on SCI1.
Driven drive_greetings(Machine& m, std::uint64_t greetings);

}  // namespace mpc555::bench

#pragma once
// The console's serial line as the firmware sets it up, for everything that
// paces or bounds a run by frames on SCI1 and SCI2.
#include <cstdint>

#include "cpu/machine.hpp"
#include "models/sci.hpp"

namespace mpc555::support {

// The firmware's SCxBR: 2080 system clocks a bit at 20 MHz.
inline constexpr std::uint16_t kBaudDivisor = 65;

// One frame at that divisor and the machine's clock, as the SCI model times
// it; valid also before the firmware has set the channel up.
inline Picos frame_time(const Machine& m) { return Sci::frame_time_at(kBaudDivisor, m.system_hz()); }

}  // namespace mpc555::support

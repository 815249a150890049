#pragma once
// What exceptions and interrupts cost: a served exception's round trip
// beside a raw-Unicorn hook that writes the pc, a 10 kHz decrementer tick
// (real-time factor and resident memory over a million interrupts), and
// the host CPU irq-echo takes while it waits for a key.
#include <filesystem>

#include "report.hpp"

namespace mpc555::bench {

// `build`: the build tree (bin/, images/irq-echo.elf, bench/trap.elf,
// bench/tick.elf). Figures under interrupts.* in the report.
void report_interrupts(Report& report, const std::filesystem::path& build);

}  // namespace mpc555::bench

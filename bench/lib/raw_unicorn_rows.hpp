#pragma once
// The emulator's speed as ratios to raw Unicorn, each measured in the same
// run beside its baseline: register-only and store-heavy loops, the
// firmware's poll loop without idle skipping (busy and idle), and the cost
// of a watchpoint. The Machine's own speed figures (emulator.compute_mips,
// emulator.poll_passes_per_s) are the Machine sides of these rows.
#include <filesystem>

#include "report.hpp"

namespace mpc555::bench {

// `build`: the build tree (images/, bench/compute.elf, bench/stores.elf).
void report_against_raw(Report& report, const std::filesystem::path& build);

}  // namespace mpc555::bench

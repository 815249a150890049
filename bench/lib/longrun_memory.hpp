#pragma once
// Long runs: the emulator's memory must not grow with the length of a run.
// Unicorn never reuses the space of a translation it drops, so a run that
// retranslates the same code keeps growing until its code buffer fills.
#include <cstdint>
#include <memory>
#include <string>

#include "cpu/machine.hpp"
#include "report.hpp"

namespace mpc555::bench {

// Peak resident memory of `mpc555-emu image` fed `bytes` zero bytes on
// standard input (a file, so paced), output discarded. Throws when the
// command does not end with exit 0.
std::uint64_t command_peak_rss_kib(const std::string& emu, const std::string& image, std::uint64_t bytes);

struct SliceGrowth {
  std::uint64_t slices = 0;
  std::int64_t rss_growth_kib = 0;  // resident memory after the slices against before
  double seconds = 0;
};
// `slices` short runs in a row on the image's greeting loop, as the
// console slices a run (exact_time off, or on: every slice end an exact
// stop inside a block).
SliceGrowth slice_growth(std::shared_ptr<const Image> image, std::uint64_t slices, bool exact);

// The figures above for hello-ram, under longrun.* in the report.
void report_longrun(Report& report, const std::string& build_dir);

}  // namespace mpc555::bench

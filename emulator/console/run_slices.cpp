#include "console/run_slices.hpp"

#include <algorithm>

namespace mpc555 {

RunSlices::RunSlices(const Machine& machine, const RunLimits& whole)
    : machine_(machine), whole_(whole), start_instructions_(machine.instructions()) {}

std::optional<RunLimits> RunSlices::next(StopInfo& exhausted) const {
  const Picos now = machine_.now();
  if (whole_.max_time && now >= *whole_.max_time) {
    exhausted = StopInfo{StopReason::TimeLimit, machine_.pc(), 0, "time limit reached"};
    return std::nullopt;
  }
  RunLimits slice;
  if (whole_.max_instructions) {
    const std::uint64_t done = machine_.instructions() - start_instructions_;
    if (done >= *whole_.max_instructions) {
      exhausted = StopInfo{StopReason::InstructionLimit, machine_.pc(), 0, "instruction limit reached"};
      return std::nullopt;
    }
    slice.max_instructions = *whole_.max_instructions - done;
  }
  const Picos end = now + kSlice;
  slice.max_time = whole_.max_time ? std::min(*whole_.max_time, end) : end;
  slice.exact_time = whole_.max_time && *slice.max_time == *whole_.max_time;
  return slice;
}

bool RunSlices::slice_ended(const StopInfo& stop) const {
  return stop.reason == StopReason::TimeLimit && (!whole_.max_time || machine_.now() < *whole_.max_time);
}

}  // namespace mpc555

#pragma once
// A run of the machine cut into slices of virtual time, so that the host
// side (the console, the debugger stub) moves bytes while the firmware is
// busy too; an idle firmware hands over to the console at once anyway.
// Slices may end a block early, which costs nothing; the run's own time
// bound is met exactly.
#include <cstdint>
#include <optional>

#include "bus/vtime.hpp"
#include "cpu/machine.hpp"

namespace mpc555 {

class RunSlices {
 public:
  static constexpr Picos kSlice = kPicosPerSecond / 20;  // 50 ms of board time

  // `whole` bounds the run; its instruction count starts now.
  RunSlices(const Machine& machine, const RunLimits& whole);

  // The bounds of the next slice, or nothing once the run's own bound is
  // reached; `exhausted` then says which ("time limit reached", ...).
  std::optional<RunLimits> next(StopInfo& exhausted) const;

  // The stop only ended a slice: the run goes on.
  bool slice_ended(const StopInfo& stop) const;

 private:
  const Machine& machine_;
  RunLimits whole_;
  std::uint64_t start_instructions_;
};

}  // namespace mpc555

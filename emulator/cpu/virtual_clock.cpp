#include "cpu/virtual_clock.hpp"

#include "models/clock.hpp"

namespace mpc555 {

void VirtualClock::reset(std::uint64_t hz) {
  s_ = State{0, 0, 0, hz};
  pending_ = 0;
  set_rate();
}

VirtualClock::State VirtualClock::save() const {
  State s = s_;
  s.executed += pending_;
  return s;
}

void VirtualClock::restore(const State& state) {
  s_ = state;
  pending_ = 0;
  set_rate();
}

void VirtualClock::set_rate() {
  period_ = s_.hz != 0 && kPicosPerSecond % s_.hz == 0 ? kPicosPerSecond / s_.hz : 0;
  fast_counts_ = period_ != 0 && s_.time_base < kNever ? (kNever - 1 - s_.time_base) / period_ : 0;
  ++rate_epoch_;
}

Picos VirtualClock::time_at_slow(std::uint64_t count) const {
  const std::uint64_t n = count - s_.count_base;
  Picos span;
  if (period_ == 0 || __builtin_mul_overflow(n, period_, &span)) span = Clock::picos_for(n, s_.hz);
  return span >= kNever - s_.time_base ? kNever : s_.time_base + span;
}

std::uint64_t VirtualClock::count_at(Picos t) const {
  if (t == kNever) return kNoCount;
  if (t <= s_.time_base) return s_.count_base;
  const std::uint64_t c = count_before(t);
  return time_at(c) < t ? c + 1 : c;
}

std::uint64_t VirtualClock::count_before(Picos t) const {
  if (t == kNever) return kNoCount;
  if (t < s_.time_base) return s_.count_base;
  const Picos span = t - s_.time_base;
  return s_.count_base + (period_ ? span / period_ : Clock::cycles_in(span, s_.hz));
}

void VirtualClock::rebase(std::uint64_t count, std::uint64_t hz) {
  s_.time_base = time_at(count);
  s_.count_base = count;
  s_.hz = hz;
  set_rate();
}

}  // namespace mpc555

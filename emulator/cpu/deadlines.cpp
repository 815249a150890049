#include "cpu/deadlines.hpp"

#include <algorithm>

namespace mpc555 {

void Deadlines::begin_run(const RunLimits& limits) {
  instr_limit_ = limits.max_instructions ? clock_.executed() + *limits.max_instructions : kNoCount;
  time_limit_ = limits.max_time.value_or(kNever);
  exact_time_ = limits.exact_time;
  run_start_ = clock_.executed();
  seen_epoch_ = ~0ULL;  // new limits: the next update() computes
  disarm_exact();       // one the last run did not reach
}

std::uint64_t Deadlines::count_of(CountOf& memo, Picos t) const {
  if (memo.time != t || memo.epoch != clock_.rate_epoch()) memo = CountOf{t, clock_.rate_epoch(), clock_.count_at(t)};
  return memo.count;
}

void Deadlines::recompute(Picos wd) {
  seen_expiry_ = wd;
  seen_epoch_ = clock_.rate_epoch();
  early_ = false;
  stop_at_ = compute(wd);
  if (watch_interrupts_) seen_epoch_ = ~0ULL;
}

void Deadlines::refresh() { recompute(watchdog_.expiry()); }

std::uint64_t Deadlines::compute(Picos wd) {
  std::uint64_t at = instr_limit_;
  if (time_limit_ != kNever) at = std::min(at, count_of(time_limit_count_, time_limit_));
  if (wd != kNever) at = std::min(at, count_of(watchdog_count_, wd));
  interrupt_at_ = kNever;
  watch_interrupts_ = false;
  if (interrupts_.due) interrupt_at_ = interrupts_.due(interrupts_.owner, watch_interrupts_);
  if (interrupt_at_ != kNever) at = std::min(at, count_of(interrupt_count_, interrupt_at_));
  return at;
}

bool Deadlines::soft() const {
  if (exact_time_ || time_limit_ == kNever || clock_.executed() == run_start_) return false;
  const std::uint64_t at = clock_.count_at(time_limit_);
  const Picos wd = watchdog_.expiry();
  return at == stop_at_ && at < instr_limit_ && (wd == kNever || clock_.count_at(wd) > at);
}

std::uint32_t Deadlines::deadline_pc() const {
  return clock_.block_start() + 4 * static_cast<std::uint32_t>(stop_at_ - clock_.executed());
}

void Deadlines::arm_exact() {
  if (clock_.executed() >= stop_at_) return;
  const std::uint32_t pc = deadline_pc();
  code_.arm_stop(clock_.block_start(), 4 * clock_.block_insns(), pc, member<&Deadlines::on_exact>, this);
  exact_pc_ = pc;
}

bool Deadlines::arm_in_block() noexcept {
  if (exact_pc_ != kNoPc || clock_.executed() >= stop_at_ || soft()) return false;
  const std::uint32_t block = clock_.block_start(), bytes = 4 * clock_.block_insns(), pc = deadline_pc();
  if (!code_.stops_in(block, bytes, pc)) return false;  // arming would drop the block under way
  try {
    code_.arm_stop(block, bytes, pc, member<&Deadlines::on_exact>, this);
  } catch (...) {
    return false;  // then after the halt, where an error can be reported
  }
  exact_pc_ = pc;
  return true;
}

std::uint32_t Deadlines::disarm_exact() {
  const std::uint32_t pc = exact_pc_;
  code_.disarm_stop();
  exact_pc_ = kNoPc;
  return pc;
}

// Translations keep calling here where stops were made before: only the
// armed instruction counts.
void Deadlines::on_exact(std::uint32_t pc, std::uint32_t) {
  if (pc != exact_pc_ || stops_.stopping() || clock_.at_index(clock_.index_of(pc)) != stop_at()) return;
  clock_.cut_block(clock_.index_of(pc));
  stops_.halt(Halt::Exact);
}

}  // namespace mpc555

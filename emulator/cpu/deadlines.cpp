#include "cpu/deadlines.hpp"

#include <algorithm>

namespace mpc555 {

void Deadlines::begin_run(const RunLimits& limits) {
  instr_limit_ = limits.max_instructions ? clock_.executed() + *limits.max_instructions : kNoCount;
  time_limit_ = limits.max_time.value_or(kNever);
  exact_time_ = limits.exact_time;
  run_start_ = clock_.executed();
  seen_epoch_ = ~0ULL;  // new limits: the next update() computes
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

void Deadlines::arm_exact() {
  if (clock_.executed() >= stop_at_) return;
  const std::uint32_t pc = clock_.block_start() + 4 * static_cast<std::uint32_t>(stop_at_ - clock_.executed());
  clear_exact();
  exact_hook_ = engine_.on_code(pc, pc, member<&Deadlines::on_exact>, this);
  code_.drop_insn(pc);
  exact_pc_ = pc;
}

std::uint32_t Deadlines::disarm_exact() {
  const std::uint32_t pc = exact_pc_;
  clear_exact();
  return pc;
}

void Deadlines::clear_exact() {
  if (exact_pc_ == kNoPc) return;
  engine_.remove_hook(exact_hook_);
  code_.drop_insn(exact_pc_);
  exact_pc_ = kNoPc;
}

void Deadlines::on_exact(std::uint32_t pc, std::uint32_t) {
  if (stops_.stopping() || clock_.at_index(clock_.index_of(pc)) != stop_at()) return;
  clock_.cut_block(clock_.index_of(pc));
  stops_.halt(Halt::Exact);
}

}  // namespace mpc555

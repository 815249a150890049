#pragma once
// The instruction counts a run must stop at: its bounds and the watchdog's
// expiry. A block that would cross the nearest one is stopped before it
// runs; a code hook on the exact instruction then ends the run there
// (unless the bound is a slice end that need not be exact).
#include <cstdint>

#include "cpu/machine_types.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/served_instructions.hpp"
#include "cpu/virtual_clock.hpp"
#include "models/watchdog.hpp"

namespace mpc555 {

class Deadlines {
 public:
  Deadlines(CodeCache& code, ServedInstructions& served, Stops& stops, VirtualClock& clock, const Watchdog& watchdog)
      : code_(code), stops_(stops), clock_(clock), watchdog_(watchdog) {
    served.on_before_served(member<&Deadlines::on_exact>, this);  // a deadline on a served instruction
  }

  void begin_run(const RunLimits& limits);
  bool unbounded() const { return instr_limit_ == kNoCount && time_limit_ == kNever && interrupt_at_ == kNever; }
  std::uint64_t instruction_limit() const { return instr_limit_; }
  Picos time_limit() const { return time_limit_; }

  // The time an interrupt is due bounds the run as a deadline does; the
  // run loop takes it where the run stops for it. The source is asked at
  // each recompute; while it sets `watch` (an interrupt can be taken, and
  // a register store may raise one), every update() recomputes, so that
  // the store path costs nothing more while none can be taken.
  struct InterruptSource {
    Picos (*due)(void* owner, bool& watch);
    void* owner;
  };
  void set_interrupt_source(InterruptSource source) { interrupts_ = source; }
  // The source's answer may have changed: the next update() asks.
  void interrupts_changed() { seen_epoch_ = ~0ULL; }
  Picos interrupt_at() const { return interrupt_at_; }

  // The nearest deadline, recomputed when a model or the clock changed.
  // Every register store asks: most leave the watchdog's expiry and the
  // clock rate as they were, and so the deadline. A service moves the
  // expiry later, never earlier: the deadline kept then is early, and is
  // worked out again only when a block reaches it, once per count rather
  // than once per service.
  void update() {
    const Picos wd = watchdog_.expiry();
    if (clock_.rate_epoch() == seen_epoch_ && wd >= seen_expiry_) {
      early_ = wd != seen_expiry_;
      return;
    }
    recompute(wd);
  }
  std::uint64_t stop_at() {
    if (early_) refresh();
    return stop_at_;
  }

  // At a block start: true when the block may cross the deadline (a kept
  // one may be early); crossed() then tells. The exact-stop hook, if it
  // is armed on the deadline's instruction in this block and the block's
  // translation calls it, ends the block instead (one armed for an
  // earlier deadline does not).
  bool crossed_by(std::uint32_t addr, std::uint32_t size) const {
    const std::uint64_t at = clock_.executed();
    return at + (size >> 2) > stop_at_ &&
           !(at < stop_at_ && exact_pc_ == addr + 4 * static_cast<std::uint32_t>(stop_at_ - at) &&
             code_.stops_in(addr, size, exact_pc_));
  }
  // True when the block crosses the deadline and must not run.
  bool crossed(std::uint32_t addr, std::uint32_t size) {
    if (early_) refresh();
    return crossed_by(addr, size);
  }
  // The deadline just met is a slice end that need not be exact, and the
  // run has got somewhere: it ends at this block start.
  bool soft() const;
  // After Halt::Deadline: hook the exact instruction of the deadline.
  void arm_exact();
  // At the start of a block that crosses the deadline, before it runs:
  // true when the exact stop is armed now and the block may run into it
  // (no stop was armed, the block's translation calls there, and the
  // deadline is not a slice end to stop at the block start), which saves
  // the halt and restart; else Halt::Deadline is due.
  bool arm_in_block() noexcept;
  // After Halt::Exact: where the run stands.
  std::uint32_t disarm_exact();

 private:
  [[gnu::noinline]] void recompute(Picos watchdog_expiry);
  [[gnu::noinline]] void refresh();  // the deadline kept is early: from the watchdog's expiry now
  std::uint64_t compute(Picos watchdog_expiry);
  // Instruction count of a time under the current rate; remembered, as
  // every register store asks again and the answer rarely changes.
  struct CountOf {
    Picos time = kNever;
    std::uint64_t epoch = ~0ULL;
    std::uint64_t count = kNoCount;
  };
  std::uint64_t count_of(CountOf& memo, Picos t) const;
  std::uint32_t deadline_pc() const;  // of the deadline, in the current block
  void on_exact(std::uint32_t pc, std::uint32_t size);

  CodeCache& code_;
  Stops& stops_;
  VirtualClock& clock_;
  const Watchdog& watchdog_;
  std::uint64_t stop_at_ = kNoCount;
  std::uint64_t instr_limit_ = kNoCount;
  Picos time_limit_ = kNever;
  bool exact_time_ = true;
  std::uint64_t run_start_ = 0;
  static constexpr std::uint32_t kNoPc = 0xFFFFFFFF;
  std::uint32_t exact_pc_ = kNoPc;
  // What stop_at_ was last computed from (with the run's limits).
  Picos seen_expiry_ = kNever;
  std::uint64_t seen_epoch_ = ~0ULL;
  bool early_ = false;  // stop_at_ is from an earlier expiry than the watchdog's now
  CountOf time_limit_count_;
  CountOf watchdog_count_;
  InterruptSource interrupts_{nullptr, nullptr};
  Picos interrupt_at_ = kNever;
  bool watch_interrupts_ = false;
  CountOf interrupt_count_;
};

}  // namespace mpc555

#pragma once
// Virtual time of the core: one instruction takes one system clock. The
// count advances a translated block at a time: `executed` counts the
// instructions before the current block, `pending` those of the current
// block, which count when the next block starts (all of them, unless a
// stop cut the block short). This is the one place that turns counts into
// picoseconds and back.
#include <cstdint>

#include "bus/vtime.hpp"

namespace mpc555 {

inline constexpr std::uint64_t kNoCount = ~0ULL;

class VirtualClock {
 public:
  // Time stands at time_base at count_base, then one clock per instruction.
  struct State {
    std::uint64_t executed = 0;
    Picos time_base = 0;
    std::uint64_t count_base = 0;
    std::uint64_t hz = 0;
  };

  void reset(std::uint64_t hz);
  State save() const;  // the current block's instructions included
  void restore(const State& state);

  // ---- the count -------------------------------------------------------
  std::uint64_t executed() const { return s_.executed; }
  void skip(std::uint64_t instructions) { s_.executed += instructions; }
  void set_executed(std::uint64_t count) { s_.executed = count; }

  // A new block of `insns` instructions starts at `start`.
  void enter_block(std::uint32_t start, std::uint32_t insns) {
    s_.executed += pending_;
    block_start_ = start;
    block_insns_ = insns;
    pending_ = insns;
  }
  void leave_block() { block_insns_ = 0; }
  std::uint32_t block_start() const { return block_start_; }
  std::uint32_t block_insns() const { return block_insns_; }
  bool in_block(std::uint32_t pc) const { return pc - block_start_ < 4 * block_insns_; }
  std::uint32_t index_of(std::uint32_t pc) const { return (pc - block_start_) / 4; }
  // The block ends before its instruction `index` (a stop before it runs).
  void cut_block(std::uint32_t index) { pending_ = index; }
  // Instructions of a block that a stop interrupted count now.
  void commit() {
    s_.executed += pending_;
    pending_ = 0;
  }
  std::uint64_t at_index(std::uint32_t index) const { return s_.executed + index; }
  std::uint64_t current() const { return in_callback_ ? callback_count_ : s_.executed + pending_; }

  // While a callback runs on behalf of the instruction at `count` (a
  // register access, the idle handler), now() is that instruction's time.
  class Callback {
   public:
    Callback(VirtualClock& clock, std::uint64_t count) : clock_(clock) {
      clock_.callback_count_ = count;
      clock_.in_callback_ = true;
    }
    ~Callback() { clock_.in_callback_ = false; }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    VirtualClock& clock_;
  };

  // ---- time --------------------------------------------------------------
  Picos time_at(std::uint64_t count) const {
    const std::uint64_t n = count - s_.count_base;
    return n <= fast_counts_ ? s_.time_base + n * period_ : time_at_slow(count);
  }
  Picos now() const { return time_at(current()); }
  // First instruction count whose time is at or after `t`.
  std::uint64_t count_at(Picos t) const;
  // Last instruction count whose time is at or before `t`.
  std::uint64_t count_before(Picos t) const;
  // The system clock changes to `hz` at `count`: time so far stands.
  void rebase(std::uint64_t count, std::uint64_t hz);
  std::uint64_t hz() const { return s_.hz; }
  // Changes whenever the mapping between counts and times changes (reset,
  // restore, rebase): a count_at() result holds while it stays the same.
  std::uint64_t rate_epoch() const { return rate_epoch_; }

 private:
  void set_rate();
  Picos time_at_slow(std::uint64_t count) const;

  State s_;
  std::uint32_t pending_ = 0;
  std::uint32_t block_start_ = 0;
  std::uint32_t block_insns_ = 0;
  bool in_callback_ = false;
  std::uint64_t callback_count_ = 0;
  // A whole number of picoseconds per clock (the usual case: 20 MHz is
  // 50,000 ps) lets conversions use 64-bit arithmetic; 0 when it is not.
  Picos period_ = 0;
  // Counts past count_base whose time that period gives short of kNever.
  std::uint64_t fast_counts_ = 0;
  std::uint64_t rate_epoch_ = 0;
};

}  // namespace mpc555

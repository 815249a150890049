#pragma once
// Counted loops. A block that is its own `bdnz` loop over register-only
// work runs exactly as many passes as CTR says, and nothing outside the
// core can see it while it runs: no memory, no register space, no SPR.
// A long run of it is handed to the adapter's second core
// (cpu/unicorn/second_core.hpp); the count and time then advance by the
// passes it ran. The passes handed over end before the next deadline and
// before any breakpoint could matter.
#include <array>
#include <cstdint>

#include "cpu/deadlines.hpp"
#include "cpu/debug_points.hpp"
#include "cpu/memory.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/second_core.hpp"
#include "cpu/virtual_clock.hpp"

namespace mpc555 {

class CountedLoops {
 public:
  CountedLoops(bool enabled, Engine& engine, const Memory& memory, VirtualClock& clock, Deadlines& deadlines,
               const DebugPoints& debug)
      : enabled_(enabled), engine_(engine), memory_(memory), clock_(clock), deadlines_(deadlines), debug_(debug) {}
  CountedLoops(const CountedLoops&) = delete;
  CountedLoops& operator=(const CountedLoops&) = delete;

  // Cheap, at every start (count `executed`) of a block that ran just
  // before: false when it is known not to be a counted loop, or is one
  // already turned down. A loop turned down goes on without a second look
  // while its passes follow each other under the same deadline: its
  // passes only get fewer.
  bool may_take(std::uint32_t pc, std::uint32_t size, std::uint64_t executed) {
    if (!enabled_ || pc != judged_.pc || size != judged_.size) return enabled_;
    if (!judged_.counted) return false;
    if (executed != declined_next_ || deadlines_.stop_at() != declined_stop_at_) return true;
    declined_next_ += size / 4;
    return false;
  }
  // At the start of a block that ran just before: true when it is a
  // counted loop with enough passes to hand over now. The caller halts
  // the core before the block runs, then calls run().
  bool takes(std::uint32_t pc, std::uint32_t size, std::uint64_t executed);
  // Runs the passes takes() planned; the core then stands at the block
  // (passes left) or after it.
  void run();
  std::uint64_t handed_over() const { return handed_over_; }

 private:
  static constexpr std::uint32_t kMaxBytes = 256;  // longer bodies stay on the main core
  struct Judged {
    std::uint32_t pc = 1;  // never a block start: nothing judged
    std::uint32_t size = 0;
    bool counted = false;
    std::array<std::uint8_t, kMaxBytes> code{};
  };
  void judge(std::uint32_t pc, std::uint32_t size);
  bool same_code() const;

  bool enabled_;  // off for good when no second core can be made
  Engine& engine_;
  const Memory& memory_;
  VirtualClock& clock_;
  Deadlines& deadlines_;
  const DebugPoints& debug_;
  Judged judged_;
  struct Plan {
    std::uint64_t passes = 0;  // handed over
    std::uint64_t left = 0;    // before the loop ends
  } plan_;
  SecondCore second_;
  std::uint64_t handed_over_ = 0;
  std::uint64_t declined_next_ = kNoCount;  // the count at which the next pass of a declined loop starts
  std::uint64_t declined_stop_at_ = kNoCount;  // the deadline it was declined under
};

}  // namespace mpc555

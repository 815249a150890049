#pragma once
// Wait loops of one block that only read memory and work on registers: a
// flag loop on a RAM variable that an interrupt handler sets. Nothing but
// an interrupt (or a debugger) can end such a loop, so once one pass left
// the registers, memory and everything else as the pass before found them,
// every pass after it does the same until the next interrupt: the idle
// skipper then accounts whole passes in time as for `b .`.
#include <cstdint>

#include "cpu/memory.hpp"
#include "cpu/unicorn/cpu_core.hpp"
#include "cpu/unicorn/engine.hpp"

namespace mpc555 {

class ReadOnlyLoop {
 public:
  ReadOnlyLoop(Engine& engine, const Memory& memory, CpuCore& core) : engine_(engine), memory_(memory), core_(core) {}

  // Cheap, at the start of a block that ran just before: false when the
  // block is known to be no such loop.
  bool may_be(std::uint32_t pc, std::uint32_t size) const {
    return pc != judged_.pc || size != judged_.size || judged_.reads_only;
  }
  // At the start (count `executed`) of a block that ran just before: true
  // when it is such a loop and the pass that just ended repeated the one
  // before it. `activity` moves with everything else that is no idle pass
  // (register accesses, served instructions, exception entries).
  bool idle(std::uint32_t pc, std::uint32_t size, std::uint64_t executed, std::uint64_t activity);
  void forget() { look_.count = kNone; }

 private:
  static constexpr std::uint64_t kNone = ~0ULL;
  void judge(std::uint32_t pc, std::uint32_t size, std::uint64_t epoch);

  Engine& engine_;
  const Memory& memory_;
  CpuCore& core_;
  struct Judged {
    std::uint32_t pc = 1;  // never a block start: nothing judged
    std::uint32_t size = 0;
    std::uint64_t epoch = 0;  // the memory epoch then: code read at it holds while it does
    bool reads_only = false;
  } judged_;
  // The state at the start of the last pass looked at.
  struct Look {
    std::uint64_t count = kNone;
    std::uint64_t activity = 0;
    std::uint64_t epoch = 0;
    CoreRegs regs{};
  } look_;
  // A loop whose passes differ (a counter) is looked at less and less often.
  std::uint64_t next_look_ = 0;
  unsigned fails_ = 0;
};

}  // namespace mpc555

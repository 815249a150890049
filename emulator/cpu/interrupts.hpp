#pragma once
// The core's asynchronous interrupts: the decrementer (0x900) and the
// external interrupt from the USIU interrupt controller (0x500), taken
// when MSR[EE] is set. Each is taken between starts of the engine, at the
// instruction boundary of the time its source says: that time bounds the
// run as a deadline does (Deadlines::InterruptSource), so the run stops
// exactly there, and the idle skipper skips no further.
#include <cstdint>
#include <optional>

#include "cpu/deadlines.hpp"
#include "cpu/exception_entry.hpp"
#include "cpu/machine_types.hpp"
#include "cpu/spr_unit.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/virtual_clock.hpp"
#include "models/board.hpp"

namespace mpc555 {

class Interrupts {
 public:
  Interrupts(Engine& engine, SprUnit& sprs, Board& board, ExceptionEntry& exceptions, Deadlines& deadlines,
             VirtualClock& clock)
      : engine_(engine), sprs_(sprs), board_(board), exceptions_(exceptions), deadlines_(deadlines), clock_(clock) {
    deadlines_.set_interrupt_source({member<&Interrupts::due>, this});
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Before each start: a request that is up is taken, the external one
  // first (best understanding of the MPC5xx's priorities: external above
  // decrementer); the run ends when its slot is empty.
  std::optional<StopInfo> take();
  // A served instruction (mtmsr, rfi, EIE/EID/NRI) set the MSR to `msr`:
  // the bound moves only with MSR[EE].
  void msr_changed(std::uint32_t msr) {
    const bool ee = (msr & kEe) != 0;
    if (ee == ee_) return;
    ee_ = ee;
    bound();
  }
  // DEC was written: its request moved.
  void dec_written() { bound(); }

 private:
  static constexpr std::uint32_t kEe = 0x8000;  // MSR[EE] (cpu/exception_table.hpp)
  // For the deadlines: when the next interrupt is due; while EE is set a
  // register store may raise the controller's request, so each is watched.
  Picos due(bool& watch);
  void bound() {
    deadlines_.interrupts_changed();
    deadlines_.update();
  }

  Engine& engine_;
  SprUnit& sprs_;
  Board& board_;
  ExceptionEntry& exceptions_;
  Deadlines& deadlines_;
  VirtualClock& clock_;
  bool ee_ = false;  // MSR[EE] as last seen; the next take() reads it again
};

}  // namespace mpc555

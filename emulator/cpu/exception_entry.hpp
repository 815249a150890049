#pragma once
// Exception entry and return as the MPC5xx core makes them: where a
// vector lies and whether anything serves it, SRR0 and SRR1, the MSR on
// entry, the jump to the vector, and rfi. The facts come from
// cpu/exception_table.hpp; the parts that find an exception (faults,
// served instructions) ask here whether it is delivered.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cpu/exception_table.hpp"
#include "cpu/exceptions.hpp"
#include "cpu/idle_skipper.hpp"
#include "cpu/machine_types.hpp"
#include "cpu/memory.hpp"
#include "cpu/spr_unit.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/virtual_clock.hpp"
#include "loader/image.hpp"

namespace mpc555 {

// Which vector an exception the core raised goes to, with its cause bits.
struct Delivery {
  Vector vector;
  std::uint32_t cause = 0;  // SRR1 bits 0-15
};
std::optional<Delivery> delivery_of(const RaisedException& raised);

// DSISR of an alignment exception: the instruction's opcode fields, rD/rS
// and rA, as the classic PowerPC sets them.
std::uint32_t alignment_dsisr(std::uint32_t word);

class ExceptionEntry {
 public:
  // Each entry and rfi is a note for the trace (`notes`, at the time the
  // clock says: the raising instruction's block is cut before).
  ExceptionEntry(Engine& engine, const Memory& memory, SprUnit& sprs, Stops& stops, IdleSkipper& idle,
                 const Image& image, const VirtualClock& clock, const NoticeHandler& notes);

  // After the memories' power-on: what the slots held at reset, so that a
  // slot the firmware wrote since counts as served.
  void power_on();

  // Where `v` goes with the MSR as it is now: the image's table base, or
  // the MSR[IP] prefix, plus its offset; none when nothing serves the slot.
  std::optional<std::uint32_t> served_vector(Vector v) const;
  // Where `v` would go with the MSR as it is now, served or not: what the
  // message of an empty slot names.
  std::uint32_t vector_address(Vector v) const;

  // Enters `v`'s handler when its slot is served: SRR0 and SRR1 set, the
  // MSR as on entry, and the core going on at the vector. From the
  // library's exception hook or a code hook it goes on in the same start
  // (a restart would cost more than the rest of the round trip); after a
  // fault that ends the start (Continue::Restart) the engine halts
  // (Halt::Exception) and the next start begins there. False, and nothing
  // changed, when the slot is empty.
  enum class Continue : bool { InPlace, Restart };
  bool deliver(Vector v, std::uint32_t srr0, std::uint32_t cause = 0, Continue how = Continue::InPlace);

  // An interrupt taken between starts of the engine, SRR0 the pc where the
  // core stands: as deliver(), without a halt.
  bool take(Vector v);

  // An alignment exception of `word` at `pc`: DAR its address, DSISR its
  // fields, when the slot is served.
  bool deliver_alignment(std::uint32_t pc, std::uint32_t word);

  // A machine check of the data access to `addr` by the instruction at
  // `pc`, from the fault that ends the start: DAR the address and DSISR the
  // instruction's fields as for alignment (best understanding of the
  // MPC5xx's data machine check), when the slot is served.
  bool deliver_data_error(std::uint32_t pc, std::uint32_t addr);
  // After the halt that entry made: the instruction did not complete, but a
  // load whose register the bus refused still hands the library a value,
  // which it writes to rD (and rA for an update form) before it stops:
  // those registers get back what they held before it.
  void settle();

  // rfi: the MSR from SRR1, the pc to SRR0, which it returns.
  std::uint32_t return_from_interrupt();

  // A debugger's catch: while on, an entry inside a start halts the core
  // (Halt::Exception) once made, and each entry is the Caught stop that
  // take_caught() hands over once, the pc at its vector.
  void set_catching(bool on);
  std::optional<StopInfo> take_caught() { return std::exchange(caught_, std::nullopt); }
  // A chip reset (the watchdog's) that starts the core again at `pc`: with
  // catching on, the Caught stop there, as at the other entries.
  void reset_taken(std::uint32_t pc);

 private:
  bool enter(Vector v, std::uint32_t srr0, std::uint32_t cause);
  std::optional<std::uint32_t> served_at(Vector v, std::uint32_t msr) const;
  std::uint32_t slot(Vector v, std::uint32_t msr) const;
  bool loaded(std::uint32_t addr) const;
  // Each vector's slot with MSR[IP] clear and set: what the image and
  // reset left there, asked at every entry.
  struct Slot {
    std::uint32_t addr = 0;
    bool mapped = false;  // in on-chip memory
    bool loaded = false;  // the image loaded bytes at its first word
    std::uint32_t at_reset = 0;
  };
  const Slot& slot_of(Vector v, std::uint32_t msr) const {
    return slots_[static_cast<std::size_t>(v)][(msr & msr::kIp) ? 1 : 0];
  }

  Engine& engine_;
  const Memory& memory_;
  SprUnit& sprs_;
  Stops& stops_;
  IdleSkipper& idle_;
  const Image& image_;
  const VirtualClock& clock_;
  const NoticeHandler& notes_;
  std::optional<std::uint32_t> table_;
  std::array<std::array<Slot, 2>, std::size(kVectors)> slots_{};
  struct Kept {
    unsigned gpr;
    std::uint32_t value;
  };
  std::vector<Kept> before_fault_;  // the faulting instruction's registers, for settle()
  bool catching_ = false;
  std::optional<StopInfo> caught_;
};

}  // namespace mpc555

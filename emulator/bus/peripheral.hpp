#pragma once
// Interface of every on-chip register model. Models are plain classes, free
// of the CPU emulator: the bus hands them absolute physical addresses, the
// access width in bytes and the current virtual time.
#include <cstdint>
#include <span>
#include <string_view>

#include "bus/vtime.hpp"

namespace mpc555 {

enum class Access : std::uint8_t {
  Ok,
  BusError,    // no register at this address
  WidthFault,  // a register is there, but not of this width
};

// One register access of a poll pass that repeats (cpu/idle_skipper.hpp),
// as the bus is handed it to judge or to account for.
struct PassAccess {
  std::uint32_t addr;
  std::uint32_t value;  // read or written
  std::uint8_t width;
  bool write;
  Picos time;  // when it was made; to account for, in the last pass skipped
};

// How a poll pass that repeats treats a model's own event (next_event()).
enum class PassHold : std::uint8_t {
  None,     // the event stands: the loop waits for it
  Every,    // every pass holds it off in the same way, so that passes
            // skipped can be accounted for (account_for_passes)
  Renewed,  // the pass holds it off, but passes skipped cannot stand for
            // it: a pass that runs must come before it
};

class Peripheral {
 public:
  Peripheral() = default;
  // A model has one place on one bus: a copy would have neither.
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;
  virtual ~Peripheral() = default;

  // Power-on state of every field.
  virtual void reset() = 0;

  // One access as the CPU makes it; side effects (clear-on-sequence flags,
  // write-once registers) happen here.
  virtual Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) = 0;
  virtual Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) = 0;

  // A debugger's view: the value a read would give, without side effects.
  virtual Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const = 0;

  // Bring time-driven state (frames on the line, counters) up to `now`.
  virtual void advance(Picos now) { (void)now; }

  // 0, or a time the model keeps no later than its next event, and
  // kNever only while none is due: advance() to a time before it changes
  // nothing, so the bus need not call it. With the default, 0, every
  // advance() is called.
  Picos quiet_until() const { return quiet_until_; }

  // Earliest time after which state changes without a bus access, or kNever.
  virtual Picos next_event() const { return kNever; }

  // False for a model without time-driven state, whose advance() and
  // next_event() do nothing: the bus then calls neither on every access.
  virtual bool timed() const { return true; }

  // Chip mnemonic of the register at `addr`, or "" if there is none.
  virtual std::string_view reg_name(std::uint32_t addr) const = 0;

  // ---- poll loops that repeat a pass of register accesses ----
  // Whether a store to `addr` keeps such a pass idle: it changes nothing
  // that a later pass reads, only when the model's own event comes (a
  // service). Reads always do.
  virtual bool store_keeps_idle(std::uint32_t addr) const {
    (void)addr;
    return false;
  }
  // What a pass that repeats, with the accesses `pass` (all of them, in
  // order) over `pass_cycles` system clocks, does to the model's event. It
  // may depend on the pass and on state that only stores which keep no
  // pass idle, reset and restore change (configuration): the caller keeps
  // it while the pass repeats.
  virtual PassHold judge_pass(std::span<const PassAccess> pass, std::uint64_t pass_cycles) const {
    (void)pass;
    (void)pass_cycles;
    return PassHold::None;
  }
  // `passes` passes that judge_pass() found PassHold::Every were accounted
  // for without running; `last_pass` is the last of them, with its times.
  virtual void account_for_passes(std::uint64_t passes, std::span<const PassAccess> last_pass) {
    (void)passes;
    (void)last_pass;
  }

 protected:
  // Every change of the kept time goes through here: the bus that maps the
  // model keeps the earliest of them, and learns at once of one that moves
  // earlier (one that moves later it finds when it next looks).
  void set_quiet_until(Picos t) {
    quiet_until_ = t;
    if (bus_soonest_ && t < *bus_soonest_) *bus_soonest_ = t;
  }

 private:
  friend class Bus;
  Picos quiet_until_ = 0;
  Picos* bus_soonest_ = nullptr;  // the mapping bus's earliest kept time
};

}  // namespace mpc555

#pragma once
// Interface of every on-chip register model. Models are plain classes, free
// of the CPU emulator: the bus hands them absolute physical addresses, the
// access width in bytes and the current virtual time.
#include <cstdint>
#include <string_view>

#include "bus/vtime.hpp"

namespace mpc555 {

enum class Access : std::uint8_t {
  Ok,
  BusError,    // no register at this address
  WidthFault,  // a register is there, but not of this width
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

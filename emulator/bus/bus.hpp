#pragma once
// Routes physical addresses of the internal register space to the register
// models. Each model sits in one or more address windows; an address that no
// window covers is a bus error. Every access is reported to the observers
// (trace, VCD, tests) with its time, pc, width, value and register name.
//
// A poll loop makes an access every few instructions: the common case (a
// recent address, no model due, no observer) is inline, the rest out of line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bus/peripheral.hpp"

namespace mpc555 {

struct BusEvent {
  Picos time;
  std::uint32_t pc;
  bool write;
  std::uint32_t addr;
  unsigned width;        // bytes: 1, 2 or 4
  std::uint32_t value;   // value read or written (0 on a fault read)
  std::string_view name; // register mnemonic, "" when unknown
  Access status;
};

class BusObserver {
 public:
  virtual ~BusObserver() = default;
  virtual void on_access(const BusEvent& event) = 0;
};

class Bus {
 public:
  Bus() = default;
  // The mapped models point at this bus.
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // Adds the window [base, base + size) for `model`; windows must not
  // overlap, and a model belongs to one bus.
  void map(std::uint32_t base, std::uint32_t size, Peripheral& model);

  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now, std::uint32_t pc) {
    advance(now);
    Peripheral* model = find(addr);
    value = 0;
    Access status = model ? model->read(addr, width, value, now) : Access::BusError;
    if (status != Access::Ok) value = 0;
    if (observed_) report(BusEvent{now, pc, false, addr, width, value, {}, status}, model);
    return status;
  }
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now, std::uint32_t pc) {
    advance(now);
    Peripheral* model = find(addr);
    Access status = model ? model->write(addr, width, value, now) : Access::BusError;
    if (observed_) report(BusEvent{now, pc, true, addr, width, value, {}, status}, model);
    return status;
  }
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const;

  Peripheral* find(std::uint32_t addr) const {
    const Recent& r = recent_[slot_of(addr)];
    return r.addr == addr ? r.model : remember(addr).model;
  }
  std::string_view reg_name(std::uint32_t addr) const;

  void reset();
  void advance(Picos now) {
    if (now >= soonest_) catch_up(now);
  }
  // Earliest next event of every model.
  Picos next_event() const;

  // ---- poll loops that repeat a pass of register accesses ----
  // Whether an access keeps such a pass idle: every read does, and a
  // store that its model says changes nothing a later pass reads.
  bool keeps_idle(std::uint32_t addr, bool write) const {
    if (!write) return true;
    const Recent& r = recent_[slot_of(addr)];
    return r.addr == addr ? r.idle_store : remember(addr).idle_store;
  }
  // What a pass that repeats does to the events of the models whose
  // stores can hold them off ("holders"): one bit per holder, in map order.
  struct PassVerdict {
    std::uint32_t every = 0;    // PassHold::Every
    std::uint32_t renewed = 0;  // PassHold::Renewed
  };
  PassVerdict judge_pass(std::span<const PassAccess> pass, std::uint64_t pass_cycles) const;
  // Earliest event the loop of that pass waits for: of every model whose
  // event the pass does not hold off.
  Picos next_event(const PassVerdict& verdict) const;
  // Earliest event that the pass holds off only where it runs
  // (PassHold::Renewed), or kNever.
  Picos renewal_due(const PassVerdict& verdict) const;
  bool holds(const PassVerdict& verdict, const Peripheral& model) const;
  // `passes` of that pass were accounted for without running: each model
  // that every pass holds off is told, with the last of them (its times).
  void account_for_passes(const PassVerdict& verdict, std::uint64_t passes, std::span<const PassAccess> last_pass);
  // Earliest event of the models that no pass can hold off: due whatever
  // a loop does.
  Picos next_unheld_event() const;
  // One of those models has an event after `now`, which advance(now)
  // leaves pending, as the event times the models keep tell.
  bool pending_after(Picos now) const {
    for (const Peripheral* m : unheld_) {
      if (m->quiet_until() > now && m->quiet_until() != kNever) return true;
    }
    return false;
  }

  void add_observer(BusObserver& observer);
  void remove_observer(BusObserver& observer);
  bool observed() const { return observed_; }
  // Reports an access that did not go through a model (SPR writes, faults
  // raised by the CPU layer) to the observers, so the trace stays complete;
  // the models are brought to its time first, as for a bus access.
  void record(const BusEvent& event);

 private:
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* model;
  };
  // Names the register and tells the observers.
  [[gnu::noinline]] void report(BusEvent event, const Peripheral* model) const;
  void notify(const BusEvent& event) const;
  Peripheral* search(std::uint32_t addr) const;
  struct Recent;
  [[gnu::noinline]] const Recent& remember(std::uint32_t addr) const;
  // Advances every model that is due and keeps the earliest time again.
  [[gnu::noinline]] void catch_up(Picos now);

  // The window of recent addresses: a poll loop touches few, each access
  // finds its model without a search. A slot holds an address of its own,
  // the model there and whether a store there keeps a poll pass idle, or
  // while empty an address of the next slot, which no lookup of it can
  // match.
  struct Recent {
    std::uint32_t addr;
    bool idle_store;
    Peripheral* model;
  };
  static constexpr std::size_t kRecent = 16;
  // The registers of one block take slots side by side; the bits above a
  // block's offsets spread blocks apart (SWSR and SC1DR share their low
  // bits).
  static constexpr std::size_t slot_of(std::uint32_t addr) { return ((addr >> 1) ^ (addr >> 13)) % kRecent; }
  static constexpr std::array<Recent, kRecent> empty_recent() {
    std::array<Recent, kRecent> slots{};
    for (std::size_t i = 0; i < kRecent; ++i) {
      slots[i] = Recent{static_cast<std::uint32_t>((i + 1) % kRecent << 1), false, nullptr};
    }
    return slots;
  }
  mutable std::array<Recent, kRecent> recent_ = empty_recent();

  // No timed model changes state before this: no earlier than any kept
  // time, as the models lower it when theirs moves earlier.
  Picos soonest_ = 0;
  std::vector<Window> windows_;          // sorted by base
  std::vector<Peripheral*> models_;      // each model once, in map order
  std::vector<Peripheral*> timed_;       // those of them with time-driven state
  std::vector<Peripheral*> holders_;     // timed models with a store that keeps a pass idle
  std::vector<Peripheral*> unheld_;      // the other timed models
  std::vector<BusObserver*> observers_;
  bool observed_ = false;  // observers_ is not empty
};

}  // namespace mpc555

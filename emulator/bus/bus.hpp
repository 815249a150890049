#pragma once
// Routes physical addresses of the internal register space to the register
// models. Each model sits in one or more address windows; an address that no
// window covers is a bus error. Every access is reported to the observers
// (trace, VCD, tests) with its time, pc, width, value and register name.
#include <array>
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
  // Adds the window [base, base + size) for `model`; windows must not overlap.
  void map(std::uint32_t base, std::uint32_t size, Peripheral& model);

  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now, std::uint32_t pc);
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now, std::uint32_t pc);
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const;

  Peripheral* find(std::uint32_t addr) const;
  std::string_view reg_name(std::uint32_t addr) const;

  void reset();
  void advance(Picos now);
  // Earliest next event of every model but `left_out` (e.g. a watchdog
  // that the waiting loop services).
  Picos next_event(const Peripheral* left_out = nullptr) const;
  // A model but `left_out` has an event after `now`, which advance(now)
  // leaves pending, as the event times the models keep tell.
  bool pending_after(Picos now, const Peripheral* left_out) const;

  void add_observer(BusObserver& observer);
  void remove_observer(BusObserver& observer);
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
  void notify(const BusEvent& event) const;
  Peripheral* search(std::uint32_t addr) const;

  // The window of recent addresses: a poll loop touches few, each access
  // finds its model without a search.
  struct Recent {
    std::uint32_t addr = 0;
    bool valid = false;
    Peripheral* model = nullptr;
  };
  mutable std::array<Recent, 16> recent_{};

  std::vector<Window> windows_;          // sorted by base
  std::vector<Peripheral*> models_;      // each model once, in map order
  std::vector<Peripheral*> timed_;       // those of them with time-driven state
  std::vector<BusObserver*> observers_;
};

}  // namespace mpc555

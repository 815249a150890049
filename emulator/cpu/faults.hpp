#pragma once
// Stops the core for faults and CPU exceptions, with the one-line reasons
// the user reads ("bus error: write of 2 bytes at 0x00500000 (pc ...)").
// Each is placed on its instruction: the block's count ends before it.
#include <cstdint>
#include <functional>

#include "bus/bus.hpp"
#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/stops.hpp"
#include "cpu/virtual_clock.hpp"

namespace mpc555 {

class Faults {
 public:
  // A fetch from an unmapped address that is no fault: the claimer halts
  // the run itself and returns true.
  using FetchClaim = std::function<bool(std::uint32_t addr)>;
  // A data access that faults on purpose, its stop already made: the
  // claimer returns true.
  using DataClaim = std::function<bool(std::uint32_t addr)>;

  Faults(Engine& engine, VirtualClock& clock, AccessLocator& locator, Stops& stops, Bus& bus);
  void set_fetch_claim(FetchClaim claim) { claim_ = std::move(claim); }
  void set_data_claim(DataClaim claim) { data_claim_ = std::move(claim); }

  // A register access the bus refused, or a misaligned one (`how` is then
  // "misaligned ").
  void access_fault(StopReason reason, bool write, std::uint32_t addr, unsigned size, const Located& at,
                    const char* how);
 private:
  // A data access where nothing answers; `why` is appended to the reason.
  void data_bus_error(bool write, std::uint32_t addr, unsigned size, const char* why);
  // A fetch from `pc` in the current block where nothing answers.
  void fetch_bus_error(std::uint32_t pc);
  bool on_bad_access(BadAccess kind, std::uint32_t addr, unsigned size);
  void on_exception(const RaisedException& raised);

  Engine& engine_;
  VirtualClock& clock_;
  AccessLocator& locator_;
  Stops& stops_;
  Bus& bus_;
  FetchClaim claim_;
  DataClaim data_claim_;
};

}  // namespace mpc555

#pragma once
// Stops the core for faults and CPU exceptions, with the one-line reasons
// the user reads ("bus error: write of 2 bytes at 0x00500000 (pc ...)").
// Each is placed on its instruction: the block's count ends before it.
#include <cstdint>

#include "bus/bus.hpp"
#include "cpu/caller.hpp"
#include "cpu/debug_points.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/virtual_clock.hpp"

namespace mpc555 {

class Faults {
 public:
  // Two faults are no faults: the fetch from a call's return address ends
  // the call, and the access a watchpoint stopped before faults on purpose.
  Faults(Engine& engine, VirtualClock& clock, AccessLocator& locator, Stops& stops, Bus& bus, const Caller& caller,
         DebugPoints& debug);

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
  const Caller& caller_;
  DebugPoints& debug_;
};

}  // namespace mpc555

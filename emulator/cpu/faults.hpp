#pragma once
// Faults and CPU exceptions: delivered to their vector when the firmware
// serves it (cpu/exception_entry.hpp; the raising instruction then counts,
// so that a handler that faults again still moves time on), else the run
// stops with the one-line reason the user reads ("bus error: write of 2
// bytes at 0x00500000 (pc ...)"), placed on its instruction: the block's
// count ends before it.
#include <cstdint>
#include <optional>
#include <string>

#include "bus/bus.hpp"
#include "cpu/caller.hpp"
#include "cpu/debug_points.hpp"
#include "cpu/exception_entry.hpp"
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
         DebugPoints& debug, ExceptionEntry& exceptions);

  // A register access the bus refused, or a misaligned one (`how` is then
  // "misaligned ").
  void access_fault(StopReason reason, bool write, std::uint32_t addr, unsigned size, const Located& at,
                    const char* how);
  // An exception the machine found itself, as one the core raised.
  void raise(const RaisedException& raised) { on_exception(raised); }

 private:
  // A bus error or width fault at `pc` as a machine check, the block
  // counted up to `index`: true when it was entered; with MSR[ME] clear
  // the chip checkstops instead, and `text` says so.
  // `data`: the address of the data access that faulted (none for a fetch).
  bool machine_check(std::uint32_t pc, std::uint32_t index, std::string& text,
                     std::optional<std::uint32_t> data = std::nullopt);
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
  ExceptionEntry& exceptions_;
};

}  // namespace mpc555

#pragma once
// The debugger's stops and observers: breakpoints (and run_until's
// target), watchpoints, and the hook on every store to SRAM.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "cpu/machine_types.hpp"
#include "cpu/memory.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/cpu_core.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/served_instructions.hpp"
#include "cpu/virtual_clock.hpp"

namespace mpc555 {

class DebugPoints {
 public:
  DebugPoints(Engine& engine, const Memory& memory, CodeCache& code, Stops& stops, VirtualClock& clock,
              AccessLocator& locator, const CpuCore& core, ServedInstructions& served);

  void add_breakpoint(std::uint32_t pc);
  void remove_breakpoint(std::uint32_t pc);
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
  void set_ram_write_hook(RamWriteHook hook);
  // The data access that faulted is the one a watchpoint stopped before.
  bool take_watch_fault(std::uint32_t addr);

  // A breakpoint or run_until's target lies in [lo, hi).
  bool stops_in(std::uint32_t lo, std::uint32_t hi) const {
    const auto it = breakpoints_.lower_bound(lo);
    return (it != breakpoints_.end() && *it < hi) || (until_ && *until_ - lo < hi - lo);
  }

  // A run starts at `pc`, until `until` if set: a breakpoint there and
  // the access a watchpoint stopped before are gone over once.
  void begin_run(std::uint32_t pc, std::optional<std::uint32_t> until);
  void end_run() noexcept;

 private:
  struct Watch {
    std::uint32_t addr, len;
    WatchKind kind;
    Engine::HookId hook;
  };
  void hook_breakpoint(std::uint32_t pc);
  void unhook_breakpoint(std::uint32_t pc);
  void on_breakpoint(std::uint32_t pc, std::uint32_t size);
  void on_watched(bool write, std::uint32_t addr, unsigned size);
  // True when the instruction at `pc` (index `index` of the block) hits a
  // watchpoint: the stop is made.
  bool check(std::uint32_t pc, std::uint32_t index);
  void on_ram_write(bool write, std::uint32_t addr, unsigned size);
  // The accesses data hooks do not see are wanted while watchpoints or
  // the RAM write hook are set.
  bool wants_helper_accesses() const { return !watches_.empty() || static_cast<bool>(ram_hook_); }
  void helper_wants_changed(bool was);
  // A load or store that data hooks do not see is about to run at `pc`.
  void on_helper_access(std::uint32_t pc, std::uint32_t size);
  void report_helper_stores(std::uint32_t pc);

  Engine& engine_;
  const Memory& memory_;
  CodeCache& code_;
  Stops& stops_;
  VirtualClock& clock_;
  AccessLocator& locator_;
  const CpuCore& core_;
  ServedInstructions& served_;
  std::optional<Engine::HookId> helper_hook_;

  std::set<std::uint32_t> breakpoints_;
  std::unordered_map<std::uint32_t, Engine::HookId> bp_hooks_;
  std::optional<std::uint32_t> until_;
  std::optional<std::uint32_t> ignore_bp_;
  // The instruction gone over, so that a second look at it goes over it too.
  struct Ignored {
    std::uint32_t pc;
    std::uint64_t count;
  };
  std::optional<Ignored> ignored_;

  std::vector<Watch> watches_;
  // The instruction a watchpoint stopped before, at the count it resumes at.
  std::optional<std::uint32_t> ignore_watch_;
  std::uint64_t ignore_watch_count_ = 0;
  std::optional<std::uint32_t> watch_stop_;  // pc of the last watchpoint stop
  // The mapping whose permission was taken to fault the access, as it was.
  std::optional<Engine::Mapping> faulting_;

  RamWriteHook ram_hook_;
  std::optional<Engine::HookId> ram_hook_id_;
};

}  // namespace mpc555

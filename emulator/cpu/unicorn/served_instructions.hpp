#pragma once
// Instructions that need a code hook of their own. Those Unicorn cannot
// be trusted with (timebase and decrementer moves crash it; IMMR and
// BBCMCR moves are no-ops in it) are served through the SPR unit; while
// watchpoints are set, the loads and stores that data hooks do not see
// are checked against them before they run. New translated blocks are
// scanned before they run, and so is code the host changes.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/memory.hpp"
#include "cpu/spr_unit.hpp"
#include "cpu/virtual_clock.hpp"

namespace mpc555 {

class ServedInstructions {
 public:
  // `served`: called for each instruction served (it is not idle).
  ServedInstructions(Engine& engine, const Memory& memory, CodeCache& code, VirtualClock& clock, SprUnit& sprs,
                     std::function<void()> served);

  // While set, `check` sees each helper-made load and store (pc) first.
  using AccessCheck = std::function<void(std::uint32_t pc)>;
  void set_access_check(AccessCheck check);

  // Host-changed code: hook what it holds.
  void scan(std::uint32_t addr, std::uint32_t len);
  // Before a run starts at `pc`: the first block of a run is not reported
  // as a new translation, so look ahead to its end.
  void scan_run_start(std::uint32_t pc) { scan_ahead(pc, false); }
  // After a rescan pause: hook what new blocks held.
  void apply_rescans();

 private:
  bool needs_hook(std::uint32_t word) const;
  void hook(std::uint32_t addr);
  void scan_ahead(std::uint32_t pc, bool inside_run);
  void on_new_block(std::uint32_t pc, std::uint32_t size);
  void on_served(std::uint32_t pc, std::uint32_t size);

  Engine& engine_;
  const Memory& memory_;
  CodeCache& code_;
  VirtualClock& clock_;
  SprUnit& sprs_;
  std::function<void()> served_;
  AccessCheck check_;
  std::unordered_map<std::uint32_t, Engine::HookId> hooks_;
  std::vector<std::uint32_t> rescan_queue_;
};

}  // namespace mpc555

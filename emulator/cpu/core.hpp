#pragma once
// What a Machine is made of, in the order each part needs the ones before
// it, and the run loop that drives them.
#include <cstdint>
#include <memory>
#include <optional>

#include "cpu/access_locator.hpp"
#include "cpu/caller.hpp"
#include "cpu/code_cache.hpp"
#include "cpu/counted_loops.hpp"
#include "cpu/deadlines.hpp"
#include "cpu/debug_points.hpp"
#include "cpu/engine.hpp"
#include "cpu/faults.hpp"
#include "cpu/idle_skipper.hpp"
#include "cpu/machine.hpp"
#include "cpu/memory.hpp"
#include "cpu/register_space.hpp"
#include "cpu/served_instructions.hpp"
#include "cpu/split_page.hpp"
#include "cpu/spr_unit.hpp"
#include "cpu/stops.hpp"
#include "cpu/virtual_clock.hpp"
#include "models/board.hpp"

namespace mpc555 {

// Whole-machine state: one state per part, each copied whole.
class Machine::Snapshot {
 public:
  Engine::Context cpu;
  Memory::State memory;
  Board::State board;
  VirtualClock::State clock;
  SprUnit::State sprs;
  IdleSkipper::State idle;
  Caller::State call;
};

struct Machine::Impl {
  Impl(Machine& machine, std::shared_ptr<const Image> image, MachineConfig config);
  ~Impl() { engine.close(); }  // before the buffers it maps and the state its hooks use

  void power_on();
  StopInfo run(const RunLimits& limits, std::optional<std::uint32_t> until);
  std::shared_ptr<const Snapshot> save() const;
  void restore(const Snapshot& snapshot);

  std::shared_ptr<const Image> image;
  const MachineConfig config;
  std::uint32_t start_pc;
  Board board;
  Engine engine;
  Stops stops{engine};
  CodeCache code{engine, config.translation_budget.value_or(CodeCache::kTranslationBudget)};
  Memory memory{engine, code};
  VirtualClock clock;
  AccessLocator locator{engine, memory, code, stops, clock};
  Faults faults{engine, memory, clock, locator, stops, board.bus()};
  SplitPage split{engine, memory, code, faults, stops};
  Deadlines deadlines{code, stops, clock, board.watchdog()};
  IdleSkipper idle;
  SprUnit sprs{board, stops};
  ServedInstructions served{engine, memory, code, stops, clock, sprs, [this] { idle.taint(); }};
  DebugPoints debug{engine, memory, code, stops, clock, locator, split};
  CountedLoops loops{config.hand_over_loops, engine, memory, clock, deadlines, debug};
  RegisterSpace registers{engine, board, clock, locator, faults, idle, deadlines, stops};
  Caller caller;
  NoticeHandler notice_handler;
  bool running = false;

 private:
  static void on_block(uc_struct*, std::uint64_t addr, std::uint32_t size, void* self) noexcept;
  void block_halt(std::uint32_t addr, std::uint32_t size) noexcept;
  std::optional<StopInfo> deadline_due();
  void chip_reset(std::uint32_t pc);
  std::optional<StopInfo> after_halt();

  static constexpr std::uint32_t kNoPc = 0xFFFFFFFF;
  std::uint32_t prev_block_ = kNoPc;
};

}  // namespace mpc555

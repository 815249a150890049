#pragma once
// What a Machine is made of, in the order each part needs the ones before
// it, and the run loop that drives them.
#include <cstdint>
#include <memory>
#include <optional>

#include "cpu/caller.hpp"
#include "cpu/counted_loops.hpp"
#include "cpu/deadlines.hpp"
#include "cpu/debug_points.hpp"
#include "cpu/exception_entry.hpp"
#include "cpu/faults.hpp"
#include "cpu/idle_skipper.hpp"
#include "cpu/interrupts.hpp"
#include "cpu/machine.hpp"
#include "cpu/memory.hpp"
#include "cpu/register_space.hpp"
#include "cpu/spr_unit.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/alignment_check.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/cpu_core.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/served_instructions.hpp"
#include "cpu/unicorn/split_page.hpp"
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

struct Machine::Impl final : InstructionServer {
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
  Memory memory{engine, cpu};
  VirtualClock clock;
  AccessLocator locator{engine, memory, code, clock};
  ServedInstructions served{engine, memory, code, *this};
  SplitPage split{engine, memory, code, served};  // before the faults: its bad-access callback comes first
  AlignmentCheck alignment{engine, served};
  Deadlines deadlines{code, served, stops, clock, board.watchdog()};
  IdleSkipper idle;
  SprUnit sprs{board, stops};
  DebugPoints debug{engine, memory, code, stops, clock, locator, cpu, served};
  Caller caller;
  ExceptionEntry exceptions{engine, memory, sprs, stops, idle, *image, clock, notice_handler};
  Faults faults{engine, clock, locator, stops, board.bus(), caller, debug, exceptions};
  CountedLoops loops{config.hand_over_loops, engine, memory, clock, deadlines, debug};
  Interrupts interrupts{engine, sprs, board, exceptions, deadlines, clock};
  RegisterSpace registers{engine, board, clock, locator, faults, idle, deadlines, stops};
  CpuCore cpu{engine, code, served, split, locator};
  NoticeHandler notice_handler;
  bool running = false;

 private:
  void watch_blocks();
  static void on_block(void* self, std::uint32_t pc, std::uint32_t size) noexcept;
  void block_halt(std::uint32_t addr, std::uint32_t size) noexcept;
  std::optional<StopInfo> deadline_due();
  void chip_reset(std::uint32_t pc);
  std::optional<StopInfo> after_halt();
  bool move_spr(const ppc::SprMove& move, std::uint32_t pc, std::uint32_t& value, Goes goes) override;
  bool move_to_msr(std::uint32_t pc, std::uint32_t& value) override;
  bool return_from_interrupt(std::uint32_t pc, std::uint32_t& to) override;
  // A supervisor instruction at `pc` with MSR[PR] set: the privileged
  // program exception, or the run ends as for one the core raised.
  bool refuse_in_user_mode(std::uint32_t pc);

  static constexpr std::uint32_t kNoPc = 0xFFFFFFFF;
  std::uint32_t prev_block_ = kNoPc;
};

}  // namespace mpc555

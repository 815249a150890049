// The run loop: starts the engine, and between starts serves what made it
// halt (a deadline to place exactly, hooks to add, an idle `b .`) until a
// stop ends the run.
#include <utility>

#include "cpu/core.hpp"
#include "cpu/memory_map.hpp"
#include "util/hex.hpp"

namespace mpc555 {

namespace {
constexpr std::uint32_t kBranchToSelf = 0x48000000;  // b .
}  // namespace

// Every block: counts it, and halts before it runs when a stop was
// requested, hooks are due for a block that ran, it crosses the deadline,
// it is an idle `b .`, a counted loop to hand over or, while an interrupt
// can come, a loop that only reads memory.
void Machine::Impl::on_block(void* self, std::uint32_t pc, std::uint32_t size) noexcept {
  Impl& m = *static_cast<Impl*>(self);
  m.clock.enter_block(pc, size >> 2);
  m.locator.enter_block();
  const bool again = pc == m.prev_block_;
  if (m.stops.requested() || m.locator.instrument_due() || m.deadlines.crossed_by(pc, size) ||
      (again && (size == 4 || m.loops.may_take(pc, size, m.clock.executed()) ||
                 (m.deadlines.interrupt_at() != kNever && m.idle.may_be_read_loop(pc, size))))) {
    m.block_halt(pc, size);
  }
  m.prev_block_ = pc;
}

// Here, where on_block's body is seen, so that the engine's thunk inlines it.
void Machine::Impl::watch_blocks() { engine.on_block<&Impl::on_block>(this); }

void Machine::Impl::block_halt(std::uint32_t addr, std::uint32_t size) noexcept {
  Halt why = Halt::None;
  if (stops.requested()) {
    clock.cut_block(0);
    stops.end_on_request(addr);
    return;
  }
  if (locator.instrument_due()) {
    // Only here, between blocks, does a pause leave the core where the
    // start goes on from.
    clock.cut_block(0);
    engine.pause(Engine::Pause::Instrument, Engine::Rest::Discard, addr);
    return;
  }
  if (deadlines.crossed(addr, size)) {
    if (deadlines.arm_in_block()) return;  // the stop armed ends the block
    why = Halt::Deadline;
  } else if (size == 4 && memory.word(addr) == kBranchToSelf) {
    if (idle.checks_self_loop()) why = Halt::SelfLoop;
  } else if (loops.takes(addr, size, clock.executed())) {
    why = Halt::CountedLoop;
  } else if (deadlines.interrupt_at() != kNever && idle.read_loop(addr, size)) {
    why = Halt::SelfLoop;
  }
  if (why == Halt::None) return;
  clock.cut_block(0);
  stops.halt(why);
}

StopInfo Machine::Impl::run(const RunLimits& limits, std::optional<std::uint32_t> until) {
  if (running) throw std::logic_error("machine: run() called while the machine runs");
  running = true;
  struct Done {
    Impl& m;
    ~Done() { m.running = false; }
  } done{*this};

  // Instructions of the block interrupted by a stop are already counted.
  clock.commit();
  deadlines.begin_run(limits);
  std::uint32_t pc = engine.reg(Reg::Pc);
  if (until && *until == pc) return StopInfo{StopReason::Breakpoint, pc, 0, {}};
  debug.begin_run(pc, until);
  struct EndRun {
    DebugPoints& debug;
    ~EndRun() { debug.end_run(); }
  } end_run{debug};
  idle.begin_run();
  code.begin_run();
  served.watch_kept_writes(board.bus().observed());

  for (;;) {
    if (stops.take_request()) return Stops::on_request(engine.reg(Reg::Pc));
    if (auto due = deadline_due()) return *due;
    if (auto unserved = interrupts.take()) return *unserved;
    if (auto caught = exceptions.take_caught()) return *caught;
    code.flush_if_due();
    deadlines.update();
    stops.clear();
    prev_block_ = kNoPc;
    clock.leave_block();
    const std::uint64_t before = clock.executed();
    const CpuCore::Ran ran = cpu.start(engine.reg(Reg::Pc));
    clock.commit();
    if (stops.halted() != Halt::None) {
      if (auto stop = after_halt()) return *stop;
      continue;
    }
    if (ran.paused) continue;
    const std::string& error = ran.error;
    if (!error.empty() || clock.executed() == before) {
      const std::uint32_t at = engine.reg(Reg::Pc);
      return StopInfo{StopReason::CpuException, at, 0,
                      std::string("unserved CPU exception: ") + (!error.empty() ? error : "the CPU ran no instruction") +
                          " at pc " + hex32(at)};
    }
  }
}

// What made the engine halt, served; a stop if it ends the run.
std::optional<StopInfo> Machine::Impl::after_halt() {
  const std::uint32_t block_start = clock.block_start();
  switch (stops.halted()) {
    case Halt::Deadline:
      engine.set_reg(Reg::Pc, block_start);
      if (deadlines.soft()) return StopInfo{StopReason::TimeLimit, block_start, 0, "time limit reached"};
      deadlines.arm_exact();
      return std::nullopt;
    case Halt::Exact:
      engine.set_reg(Reg::Pc, deadlines.disarm_exact());
      return std::nullopt;
    case Halt::SelfLoop:
      engine.set_reg(Reg::Pc, block_start);
      return idle.self_loop();
    case Halt::CountedLoop:
      engine.set_reg(Reg::Pc, block_start);
      loops.run();
      return std::nullopt;
    case Halt::Exception:  // the entry set the pc at the vector
      exceptions.settle();
      return exceptions.take_caught();
    case Halt::End: {
      // A quit ends after the rest of its block: the core stands where that
      // left it, at the block that did not run. Unicorn 2.0.1 sets its pc
      // there only while no code hook is set (accel/tcg/cpu-exec.c), so it
      // is set here, unless a callback had set it since the stop.
      StopInfo& info = stops.info();
      if (info.reason == StopReason::Quit) {
        if (!engine.pc_set_after_stop()) engine.set_reg(Reg::Pc, clock.block_start());
        info.pc = engine.reg(Reg::Pc);
      } else {
        engine.set_reg(Reg::Pc, info.pc);
      }
      return info;
    }
    case Halt::None:
      break;
  }
  return std::nullopt;
}

std::optional<StopInfo> Machine::Impl::deadline_due() {
  const Picos t = clock.time_at(clock.executed());
  const std::uint32_t pc = engine.reg(Reg::Pc);
  if (board.watchdog().expiry() <= t) {
    if (!config.watchdog_resets) {
      return StopInfo{StopReason::WatchdogTimeout, pc, 0, "watchdog timeout at pc " + hex32(pc)};
    }
    chip_reset(pc);
  }
  if (clock.executed() >= deadlines.instruction_limit()) {
    return StopInfo{StopReason::InstructionLimit, pc, 0, "instruction limit reached"};
  }
  if (t >= deadlines.time_limit()) return StopInfo{StopReason::TimeLimit, pc, 0, "time limit reached"};
  return std::nullopt;
}

// The watchdog resets the chip: registers and models to their reset
// state, memory kept, the core at its start address again.
void Machine::Impl::chip_reset(std::uint32_t pc) {
  const Picos t = clock.time_at(clock.executed());
  if (notice_handler) notice_handler(t, "watchdog timeout at pc " + hex32(pc) + ": chip reset");
  board.reset(t);
  clock.rebase(clock.executed(), board.clock().system_hz());
  sprs.chip_reset(t);
  engine.reset_core(start_pc);
  idle.forget();
  exceptions.reset_taken(start_pc);
}

}  // namespace mpc555

// The parts of a Machine wired together: power-on and snapshots.
#include <stdexcept>
#include <utility>

#include "cpu/core.hpp"
#include "cpu/memory_map.hpp"

namespace mpc555 {

namespace {

std::uint32_t start_pc_of(const Image& image, const MachineConfig& config) {
  if (config.start_pc) return *config.start_pc;
  // The system reset slot, as the boot path enters it.
  if (auto table = image.find("gInterruptVectorTable")) return table->addr + 0x100;
  return image.entry();
}

const Image& checked(const std::shared_ptr<const Image>& image) {
  if (!image) throw std::invalid_argument("machine: no image");
  return *image;
}

}  // namespace

Machine::Impl::Impl(Machine& machine, std::shared_ptr<const Image> img, MachineConfig cfg)
    : image(std::move(img)),
      config(cfg),
      start_pc(start_pc_of(checked(image), config)),
      board(cfg.osc_hz, cfg.sypcr_at_reset),
      idle(machine, cfg.skip_idle, engine, memory, cpu, clock, board, deadlines, stops),
      caller(*image) {
  watch_blocks();
  auto notice = [this](Picos t, std::string_view text) {
    if (notice_handler) notice_handler(t, text);
  };
  board.sci(1).set_notice_handler(notice);
  board.sci(2).set_notice_handler(notice);
  board.watchdog().set_notice_handler(notice);
  power_on();
}

void Machine::Impl::power_on() {
  memory.power_on(config, *image);
  board.reset(0);
  clock.reset(board.clock().system_hz());
  idle.power_on();
  caller.reset();
  sprs.power_on();
  exceptions.power_on();
  engine.reset_core(start_pc);
  cpu.changed_all();
}

bool Machine::Impl::refuse_in_user_mode(std::uint32_t pc) {
  if (!(engine.reg(Reg::Msr) & msr::kPr)) return false;
  faults.raise(RaisedException{Exception::Program, ProgramCause::Privileged, pc, pc, memory.word(pc), 0});
  return true;
}

// A served move is no idle pass; it takes its instruction's time. Only
// the timebase may be read in user mode.
bool Machine::Impl::move_spr(const ppc::SprMove& move, std::uint32_t pc, std::uint32_t& value, Goes goes) {
  const bool timebase_read = !move.to_spr && (move.spr == ppc::kSprTbl || move.spr == ppc::kSprTbu);
  if (!timebase_read && refuse_in_user_mode(pc)) return false;
  const std::uint32_t index = clock.index_of(pc);
  const Picos t = clock.time_at(clock.at_index(index));
  idle.taint();
  if (move.to_spr) {
    if (!sprs.write(move.spr, value, t, pc)) {
      clock.cut_block(index);
      return false;
    }
    if (const auto m = SprUnit::msr_after_write(move.spr, engine.reg(Reg::Msr))) {
      engine.set_reg(Reg::Msr, *m);
      interrupts.msr_changed(*m);
    } else if (move.spr == ppc::kSprDec) {
      interrupts.dec_written();
    }
  } else {
    value = sprs.read(move.spr, t);
  }
  if (goes == Goes::AfterPcWrite) clock.cut_block(index + 1);
  return true;
}

bool Machine::Impl::move_to_msr(std::uint32_t pc, std::uint32_t& value) {
  if (refuse_in_user_mode(pc)) return false;
  clock.cut_block(clock.index_of(pc) + 1);
  interrupts.msr_changed(value);
  return true;
}

// Served always: the library's own rfi corrupts registers.
bool Machine::Impl::return_from_interrupt(std::uint32_t pc, std::uint32_t& to) {
  if (refuse_in_user_mode(pc)) {
    to = engine.reg(Reg::Pc);  // the program exception's vector
    return true;
  }
  clock.cut_block(clock.index_of(pc) + 1);
  to = exceptions.return_from_interrupt();
  interrupts.msr_changed(engine.reg(Reg::Msr));
  return true;
}


std::shared_ptr<const Machine::Snapshot> Machine::Impl::save() const {
  return std::make_shared<const Snapshot>(Snapshot{engine.save_context(), memory.save(), board.save(), clock.save(),
                                                   sprs.save(), idle.save(), caller.save()});
}

void Machine::Impl::restore(const Snapshot& s) {
  if (running) throw std::logic_error("machine: restore() called while the machine runs");
  engine.restore_context(s.cpu);
  memory.restore(s.memory);
  board.restore(s.board);
  clock.restore(s.clock);
  sprs.restore(s.sprs);
  idle.restore(s.idle);
  caller.restore(s.call);
}

}  // namespace mpc555

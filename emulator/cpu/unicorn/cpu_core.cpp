#include "cpu/unicorn/cpu_core.hpp"

namespace mpc555 {

CpuCore::Ran CpuCore::start(std::uint32_t pc) {
  served_.scan_run_start(pc);
  locator_.apply_instrumentation();
  Ran ran{engine_.start(pc)};
  served_.end_start();
  switch (engine_.paused()) {
    case Engine::Pause::None: break;
    case Engine::Pause::Rescan: served_.apply_rescans(); break;
    case Engine::Pause::SplitCode:
      split_.map_as_ram();
      engine_.set_reg(Reg::Pc, engine_.pause_pc());
      break;
    case Engine::Pause::Instrument:
      locator_.apply_instrumentation();
      engine_.set_reg(Reg::Pc, engine_.pause_pc());  // the block it paused before
      break;
  }
  ran.paused = engine_.paused() != Engine::Pause::None;
  return ran;
}

}  // namespace mpc555

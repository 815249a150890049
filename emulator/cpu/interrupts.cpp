#include "cpu/interrupts.hpp"

#include <algorithm>
#include <string>

#include "cpu/exception_table.hpp"
#include "util/hex.hpp"

namespace mpc555 {

namespace {
StopInfo unserved(const ExceptionEntry& exceptions, Vector v, std::uint32_t pc) {
  StopInfo stop{StopReason::CpuException, pc, 0,
                std::string("unserved CPU exception: ") + facts(v).name + " at pc " + hex32(pc) + ", vector " +
                    hex32(exceptions.vector_address(v)) + " empty"};
  stop.vector = v;
  return stop;
}
}  // namespace

std::optional<StopInfo> Interrupts::take() {
  static_assert(kEe == msr::kEe);
  ee_ = (engine_.reg(Reg::Msr) & kEe) != 0;
  if (ee_) {
    const Picos t = clock_.time_at(clock_.executed());
    if (board_.interrupt_request(t)) {
      if (!exceptions_.take(Vector::External)) return unserved(exceptions_, Vector::External, engine_.reg(Reg::Pc));
    } else if (sprs_.dec_request(t)) {
      if (!exceptions_.take(Vector::Decrementer)) return unserved(exceptions_, Vector::Decrementer, engine_.reg(Reg::Pc));
      sprs_.take_dec_request();
    }
    ee_ = (engine_.reg(Reg::Msr) & kEe) != 0;
  }
  bound();
  return std::nullopt;
}

Picos Interrupts::due(bool& watch) {
  watch = ee_;
  return ee_ ? std::min(sprs_.dec_request_at(), board_.next_interrupt_event()) : kNever;
}

}  // namespace mpc555

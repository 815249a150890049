#include "models/qsmcm_levels.hpp"

namespace mpc555 {

void QsmcmLevels::reset() { s_ = State{}; }

Access QsmcmLevels::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  if (addr != kQdsciIl) return addr - kQdsciIl < 2 ? Access::WidthFault : Access::BusError;
  if (width != 2) return Access::WidthFault;
  value = s_.qdsci_il;
  return Access::Ok;
}

Access QsmcmLevels::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos) {
  return peek(addr, width, value);
}

Access QsmcmLevels::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos) {
  std::uint32_t old;
  if (Access a = peek(addr, width, old); a != Access::Ok) return a;
  s_.qdsci_il = static_cast<std::uint16_t>(value & kIldsciMask);  // reserved bits read 0
  if (s_.qdsci_il != old && changed_) changed_();
  return Access::Ok;
}

std::string_view QsmcmLevels::reg_name(std::uint32_t addr) const {
  return addr - kQdsciIl < 2 ? std::string_view{"QDSCI_IL"} : std::string_view{};
}

}  // namespace mpc555

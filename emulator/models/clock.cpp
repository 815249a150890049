#include "models/clock.hpp"

#include <stdexcept>

namespace mpc555 {

Clock::Clock(std::uint64_t osc_hz) : osc_hz_(osc_hz) {
  if (osc_hz == 0) throw std::invalid_argument("oscillator frequency must be above 0 Hz");
  reset();
}

void Clock::reset() {
  s_.sccr = 0;
  s_.plprcr = kPlprcrReset;
  system_hz_ = hz_of(s_.plprcr);
}

namespace {

// Picoseconds per clock when that is a whole number (20 MHz: 50,000), else
// 0: then conversions need no 128-bit division. One entry per thread, as
// the rate rarely changes.
std::uint64_t whole_period(std::uint64_t hz) {
  thread_local std::uint64_t last_hz = 0, period = 0;
  if (hz != last_hz) {
    last_hz = hz;
    period = kPicosPerSecond % hz == 0 ? kPicosPerSecond / hz : 0;
  }
  return period;
}

}  // namespace

Picos Clock::picos_for(std::uint64_t cycles, std::uint64_t hz) {
  Picos exact;
  if (const std::uint64_t period = whole_period(hz); period && !__builtin_mul_overflow(cycles, period, &exact)) {
    return exact;
  }
  unsigned __int128 ps = (static_cast<unsigned __int128>(cycles) * kPicosPerSecond + hz / 2) / hz;
  return ps >= kNever ? kNever : static_cast<Picos>(ps);
}

std::uint64_t Clock::cycles_in(Picos span, std::uint64_t hz) {
  if (const std::uint64_t period = whole_period(hz)) return span / period;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(span) * hz / kPicosPerSecond);
}

Access Clock::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  if (addr - kSccr >= 8) return Access::BusError;
  if (width != 4 || (addr & 3) != 0) return Access::WidthFault;
  value = addr == kSccr ? s_.sccr : s_.plprcr;
  return Access::Ok;
}

Access Clock::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos) {
  return peek(addr, width, value);
}

Access Clock::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) {
  std::uint32_t unused;
  if (Access a = peek(addr, width, unused); a != Access::Ok) return a;
  if (addr == kSccr) {
    s_.sccr = value;
    return Access::Ok;
  }
  std::uint64_t old_hz = system_hz();
  s_.plprcr = value;
  system_hz_ = hz_of(value);
  if (system_hz() != old_hz && on_change_) on_change_(now, old_hz);
  return Access::Ok;
}

std::string_view Clock::reg_name(std::uint32_t addr) const {
  if (addr - kSccr < 4) return "SCCR";
  if (addr - kPlprcr < 4) return "PLPRCR";
  return {};
}

}  // namespace mpc555

#include "models/watchdog.hpp"

#include <algorithm>
#include <cstdio>

namespace mpc555 {

Watchdog::Watchdog(const Clock& clock, std::uint32_t sypcr_at_reset)
    : clock_(&clock),
      // 0 for an oscillator so fast that the bound is no help.
      shortest_cycle_(clock.osc_hz() > kPicosPerSecond / Clock::kMaxMultiplier
                          ? 0
                          : kPicosPerSecond / (clock.osc_hz() * Clock::kMaxMultiplier)),
      reset_value_(sypcr_at_reset) {
  reset(0);
}

void Watchdog::reset(Picos now) {
  s_.sypcr = reset_value_;
  s_.sypcr_written = false;
  s_.first_seen = false;
  s_.services = 0;
  s_.timed_out = kNever;
  reload(now);  // retimes
}

std::uint64_t Watchdog::count_cycles() const {
  std::uint64_t swtc = s_.sypcr >> 16;
  return swtc * ((s_.sypcr & kSwp) ? 2048 : 1);
}

void Watchdog::reload(Picos now) {
  s_.anchor = now;
  s_.cycles_left = count_cycles();
  retime();
}

Picos Watchdog::expiry_at(std::uint64_t hz) const {
  if (s_.timed_out != kNever) return s_.timed_out;
  if (!(s_.sypcr & kSwe)) return kNever;
  Picos left = Clock::picos_for(s_.cycles_left, hz);
  return left >= kNever - s_.anchor ? kNever : s_.anchor + left;
}

// Whatever the PLL does, the count runs out no earlier than this: a
// latched expiry is due at once.
Picos Watchdog::earliest_expiry() const {
  if (s_.timed_out != kNever) return 0;
  if (!(s_.sypcr & kSwe)) return kNever;
  Picos span;
  if (__builtin_mul_overflow(s_.cycles_left, shortest_cycle_, &span) || span >= kNever - s_.anchor) return kNever;
  return s_.anchor + span;
}

Picos Watchdog::work_out_expiry(std::uint64_t hz) const {
  expiry_ = expiry_at(hz);
  expiry_hz_ = hz;
  return expiry_;
}

void Watchdog::latch(Picos now, std::uint64_t hz) {
  if (Picos end = expiry_at(hz); now >= end) {
    s_.timed_out = end;
    retime();
  }
}

void Watchdog::latch_expiry() {
  s_.timed_out = expiry();
  retime();
}

void Watchdog::clock_changed(Picos now, std::uint64_t old_hz) {
  latch(now, old_hz);  // a count that ran out at the old rate stays expired
  if (s_.timed_out != kNever || now <= s_.anchor) return;
  std::uint64_t done = std::min(Clock::cycles_in(now - s_.anchor, old_hz), s_.cycles_left);
  s_.cycles_left -= done;
  s_.anchor += Clock::picos_for(done, old_hz);
  retime();
}

Access Watchdog::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  if (addr - kSypcr < 4) {
    if (addr != kSypcr || width != 4) return Access::WidthFault;
    value = s_.sypcr;
    return Access::Ok;
  }
  if (addr - kSwsr < 2) {
    if (addr != kSwsr || width != 2) return Access::WidthFault;
    value = 0;  // SWSR is write-only; reads give 0
    return Access::Ok;
  }
  return Access::BusError;
}

Access Watchdog::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) {
  advance(now);
  return peek(addr, width, value);
}

Access Watchdog::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) {
  std::uint32_t unused;
  if (Access a = peek(addr, width, unused); a != Access::Ok) return a;
  advance(now);
  char text[96];
  if (addr == kSypcr) {
    // SYPCR takes one write after reset; the chip ignores the rest.
    if (s_.sypcr_written) {
      std::snprintf(text, sizeof text, "SYPCR write of 0x%08X ignored: writable once after reset",
                    static_cast<unsigned>(value));
      notice(now, text);
      return Access::Ok;
    }
    s_.sypcr = value;
    s_.sypcr_written = true;
    retime();
    // The new count applies from this store (a fresh count of the new SWTC).
    if (s_.timed_out == kNever) reload(now);
    return Access::Ok;
  }

  // SWSR: 0x556C arms, 0xAA39 right after it services; anything else breaks
  // the sequence, and 0x556C always (re)starts it.
  std::uint16_t v = static_cast<std::uint16_t>(value);
  if (v == kServiceFirst) {
    s_.first_seen = true;
  } else if (v == kServiceSecond && s_.first_seen) {
    s_.first_seen = false;
    ++s_.services;
    if (s_.timed_out == kNever) reload(now);
  } else {
    s_.first_seen = false;
    std::snprintf(text, sizeof text, v == kServiceSecond ? "SWSR 0x%04X without 0x556C before it"
                                                        : "SWSR 0x%04X breaks the service sequence",
                  static_cast<unsigned>(v));
    notice(now, text);
  }
  return Access::Ok;
}

Watchdog::PassService Watchdog::pass_service(std::span<const std::uint32_t> swsr_writes,
                                             std::uint64_t pass_cycles) const {
  PassService r;
  bool first = false, serviced = false;
  for (std::size_t i = 0; i < swsr_writes.size(); ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(swsr_writes[i]);
    if (v == kServiceSecond && first) {
      serviced = true;
      r.second_at = i;
    }
    first = v == kServiceFirst;
  }
  if (!serviced || count_cycles() <= pass_cycles) return PassService{};
  r.kind = swsr_writes.size() == 2 ? PassService::Kind::Pair : PassService::Kind::Some;
  return r;
}

void Watchdog::skip_serviced(std::uint64_t passes, Picos last_service) {
  s_.services += passes;
  s_.first_seen = false;
  if (s_.timed_out == kNever) reload(last_service);
  retime();
}

std::string_view Watchdog::reg_name(std::uint32_t addr) const {
  if (addr - kSypcr < 4) return "SYPCR";
  if (addr - kSwsr < 2) return "SWSR";
  return {};
}

void Watchdog::notice(Picos now, std::string_view text) const {
  if (notice_) notice_(now, text);
}

}  // namespace mpc555

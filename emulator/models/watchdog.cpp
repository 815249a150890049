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

void Watchdog::work_out_full_count(std::uint64_t hz) {
  const std::uint64_t cycles = count_cycles();
  full_ = FullCount{s_.sypcr, hz, cycles, span_at(cycles, hz), shortest_span(cycles)};
}

void Watchdog::reload(Picos now) {
  const std::uint64_t hz = clock_->system_hz();
  if (full_.sypcr != s_.sypcr || full_.hz != hz) work_out_full_count(hz);
  s_.anchor = now;
  s_.cycles_left = full_.cycles;
  // As retime() and expiry() would work them out, from the spans kept.
  expiry_ = after(now, full_.span);
  expiry_hz_ = hz;
  set_quiet_until(after(now, full_.shortest));
}

Picos Watchdog::span_at(std::uint64_t cycles, std::uint64_t hz) const {
  return (s_.sypcr & kSwe) ? Clock::picos_for(cycles, hz) : kNever;
}

Picos Watchdog::shortest_span(std::uint64_t cycles) const {
  Picos span;
  if (!(s_.sypcr & kSwe) || __builtin_mul_overflow(cycles, shortest_cycle_, &span)) return kNever;
  return span;
}

Picos Watchdog::expiry_at(std::uint64_t hz) const {
  if (s_.timed_out != kNever) return s_.timed_out;
  return after(s_.anchor, span_at(s_.cycles_left, hz));
}

// Whatever the PLL does, the count runs out no earlier than this: a
// latched expiry is due at once.
Picos Watchdog::earliest_expiry() const {
  if (s_.timed_out != kNever) return 0;
  return after(s_.anchor, shortest_span(s_.cycles_left));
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

// 0x556C arms, 0xAA39 right after it services; anything else breaks the
// sequence, and 0x556C always (re)starts it.
inline void Watchdog::write_swsr(std::uint16_t value, Picos now) {
  if (value == kServiceFirst) {
    s_.first_seen = true;
  } else if (value == kServiceSecond && s_.first_seen) {
    s_.first_seen = false;
    ++s_.services;
    if (s_.timed_out == kNever) reload(now);
  } else {
    s_.first_seen = false;
    notice_broken_sequence(now, value);
  }
}

Access Watchdog::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) {
  // The service stores of every poll loop pass: SWSR at its width, with
  // the expiry kept for this clock still ahead.
  if (addr == kSwsr && width == 2 && kept_ahead(now)) [[likely]] {
    write_swsr(static_cast<std::uint16_t>(value), now);
    return Access::Ok;
  }
  return write_other(addr, width, value, now);
}

Access Watchdog::write_other(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) {
  std::uint32_t unused;
  if (Access a = peek(addr, width, unused); a != Access::Ok) return a;
  advance(now);
  if (addr == kSwsr) {
    write_swsr(static_cast<std::uint16_t>(value), now);
    return Access::Ok;
  }
  // SYPCR: it takes one write after reset; the chip ignores the rest.
  if (s_.sypcr_written) {
    notice_sypcr_ignored(now, value);
    return Access::Ok;
  }
  s_.sypcr = value;
  s_.sypcr_written = true;
  retime();
  // The new count applies from this store (a fresh count of the new SWTC).
  if (s_.timed_out == kNever) reload(now);
  return Access::Ok;
}

Watchdog::PassWrites Watchdog::swsr_writes(std::span<const PassAccess> pass) {
  PassWrites w;
  bool first = false;
  for (const PassAccess& a : pass) {
    if (!a.write || a.addr != kSwsr) continue;
    ++w.count;
    const std::uint16_t v = static_cast<std::uint16_t>(a.value);
    if (v == kServiceSecond && first) w.last_service = &a;
    first = v == kServiceFirst;
  }
  return w;
}

PassHold Watchdog::judge_pass(std::span<const PassAccess> pass, std::uint64_t pass_cycles) const {
  const PassWrites w = swsr_writes(pass);
  if (!w.last_service || count_cycles() <= pass_cycles) return PassHold::None;
  return w.count == 2 ? PassHold::Every : PassHold::Renewed;
}

void Watchdog::account_for_passes(std::uint64_t passes, std::span<const PassAccess> last_pass) {
  const PassAccess* last = swsr_writes(last_pass).last_service;
  if (!last) return;
  s_.services += passes;
  s_.first_seen = false;
  if (s_.timed_out == kNever) reload(last->time);
  retime();
}

std::string_view Watchdog::reg_name(std::uint32_t addr) const {
  if (addr - kSypcr < 4) return "SYPCR";
  if (addr - kSwsr < 2) return "SWSR";
  return {};
}

void Watchdog::notice_sypcr_ignored(Picos now, std::uint32_t value) const {
  char text[96];
  std::snprintf(text, sizeof text, "SYPCR write of 0x%08X ignored: writable once after reset",
                static_cast<unsigned>(value));
  notice(now, text);
}

void Watchdog::notice_broken_sequence(Picos now, std::uint16_t value) const {
  char text[96];
  std::snprintf(text, sizeof text, value == kServiceSecond ? "SWSR 0x%04X without 0x556C before it"
                                                          : "SWSR 0x%04X breaks the service sequence",
                static_cast<unsigned>(value));
  notice(now, text);
}

void Watchdog::notice(Picos now, std::string_view text) const {
  if (notice_) notice_(now, text);
}

}  // namespace mpc555

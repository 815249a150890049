#include "models/sci.hpp"

#include <algorithm>
#include <cstdio>

namespace mpc555 {

namespace {
constexpr std::array<std::string_view, 4> kSci1Names{"SCC1R0", "SCC1R1", "SC1SR", "SC1DR"};
constexpr std::array<std::string_view, 4> kSci2Names{"SCC2R0", "SCC2R1", "SC2SR", "SC2DR"};
}  // namespace

Sci::Sci(unsigned channel, std::uint32_t base, const Clock& clock)
    : channel_(channel), base_(base), clock_(&clock), names_(channel == 1 ? kSci1Names : kSci2Names) {
  reset();
}

// Chip state only: bytes already queued on the receive line or sent and not
// yet taken belong to the outside world and survive a reset.
void Sci::reset() {
  s_.sccr0 = 0;
  s_.sccr1 = 0;
  s_.tdre = true;
  s_.tc = true;
  s_.rdrf = false;
  s_.overrun = false;
  s_.seen = 0;
  s_.tdr_full = false;
  s_.tdr = 0;
  s_.tx = Shifter{};
  s_.rdr = 0;
  s_.rx = Shifter{};
  s_.rx_free_at = 0;
  s_.rx_taken = true;
  retime();
}

std::uint16_t Sci::status() const {
  std::uint16_t sr = 0;
  if (s_.tdre) sr |= kTdre;
  if (s_.tc) sr |= kTc;
  if (s_.rdrf) sr |= kRdrf;
  if (s_.rx.busy) sr |= kRaf;
  if (s_.overrun) sr |= kOr;
  return sr;
}

Picos Sci::bit_time_at(std::uint16_t divisor, std::uint64_t system_hz) {
  return std::max<Picos>(1, Clock::picos_for(32ULL * divisor, system_hz));
}

Picos Sci::bit_time() const {
  if (!baud_running()) return kNever;
  return bit_time_at(s_.sccr0 & kBrMask, clock_->system_hz());
}

// --- time -----------------------------------------------------------------

Picos Sci::rx_start_time() const {
  if (s_.rx.busy || line_.rx_queue.empty() || !(s_.sccr1 & kRe) || !baud_running()) return kNever;
  if (paced_ && !s_.rx_taken) return kNever;
  return std::max(line_.rx_queue.front().at, s_.rx_free_at);
}

Picos Sci::compute_next() const {
  Picos next = rx_start_time();
  if (s_.tx.busy) next = std::min(next, s_.tx.end());
  if (s_.rx.busy) next = std::min(next, s_.rx.end());
  return next;
}

void Sci::catch_up(Picos now) {
  for (;;) {
    Picos tx_end = s_.tx.busy ? s_.tx.end() : kNever;
    Picos rx_end = s_.rx.busy ? s_.rx.end() : kNever;
    Picos rx_start = rx_start_time();
    Picos t = std::min({tx_end, rx_end, rx_start});
    if (t > now) {
      settle_at(t);
      return;
    }
    if (t == tx_end) {
      finish_tx(t);
    } else if (t == rx_end) {
      finish_rx(t);
    } else {
      start_rx(t);
    }
  }
}

// The shifter takes the data register as soon as it is free, so TDRE sets
// again at the start of a frame and back-to-back bytes leave no gap.
void Sci::start_tx(Picos t) {
  if (s_.tx.busy || !s_.tdr_full || !(s_.sccr1 & kTe) || !baud_running()) return;
  s_.tx = Shifter{true, s_.tdr, t, bit_time()};
  s_.tdr_full = false;
  s_.tdre = true;
  report(SciFrame::Line::Tx, s_.tx);
}

void Sci::finish_tx(Picos t) {
  s_.tx.busy = false;
  line_.tx_out.push_back(s_.tx.byte);
  start_tx(t);
  // TC: the shifter finished and no byte waits for it.
  if (!s_.tx.busy && !s_.tdr_full) s_.tc = true;
}

void Sci::start_rx(Picos t) {
  std::uint8_t byte = line_.rx_queue.front().byte;
  line_.rx_queue.pop_front();
  s_.rx = Shifter{true, byte, t, bit_time()};
  report(SciFrame::Line::Rx, s_.rx);
}

void Sci::finish_rx(Picos t) {
  s_.rx.busy = false;
  s_.rx_free_at = t;
  if (s_.rdrf) {
    // A frame that completes while RDRF is set is lost and sets OR; the
    // data register keeps the earlier byte.
    s_.overrun = true;
    char text[80];
    std::snprintf(text, sizeof text, "SCI%u overrun: received byte 0x%02X lost", channel_,
                  static_cast<unsigned>(s_.rx.byte));
    notice(t, text);
    return;
  }
  s_.rdr = s_.rx.byte;
  s_.rdrf = true;
  s_.rx_taken = false;
}

// --- registers --------------------------------------------------------------

inline std::uint16_t Sci::value_of(std::uint32_t offset) const {
  switch (offset) {
    case kSccr0: return s_.sccr0;
    case kSccr1: return s_.sccr1;
    case kSr: return status();
    default: return s_.rdr;  // kDr: the received byte, in the low 8 bits
  }
}

Access Sci::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  if (Access a = check(addr, width); a != Access::Ok) return a;
  value = value_of(addr - base_);
  return Access::Ok;
}

Access Sci::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) {
  // The status read of every poll loop pass: SCxSR at its width, with no
  // line event due.
  if (now < quiet_until() && addr == base_ + kSr && width == 2) [[likely]] {
    const std::uint16_t sr = status();
    value = sr;
    note_status_read(sr);
    return Access::Ok;
  }
  return read_other(addr, width, value, now);
}

Access Sci::read_other(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) {
  advance(now);
  if (Access a = check(addr, width); a != Access::Ok) return a;
  value = value_of(addr - base_);
  switch (addr - base_) {
    case kSr:
      note_status_read(static_cast<std::uint16_t>(value));
      break;
    case kDr:
      // RDRF and OR clear on "status read with the flag set, then data read".
      if (s_.seen & kRdrf) s_.rdrf = false;
      if (s_.seen & kOr) s_.overrun = false;
      s_.seen &= ~(kRdrf | kOr);
      if (!s_.rx_taken) {
        s_.rx_taken = true;
        s_.rx_free_at = std::max(s_.rx_free_at, now);  // a paced byte starts from here
      }
      retime();
      advance(now);  // a frame this read let start begins now
      break;
  }
  return Access::Ok;
}

Access Sci::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) {
  if (Access a = check(addr, width); a != Access::Ok) return a;
  advance(now);
  std::uint16_t v = static_cast<std::uint16_t>(value);
  switch (addr - base_) {
    case kSccr0:
      s_.sccr0 = v;
      s_.rx_free_at = std::max(s_.rx_free_at, now);  // a baud clock that starts now
      start_tx(now);
      break;
    case kSccr1:
      write_control1(v, now);
      break;
    case kSr:
      break;  // read-only
    case kDr:
      write_data(static_cast<std::uint8_t>(v), now);
      break;
  }
  retime();
  advance(now);  // a receiver enabled by this write starts a waiting frame now
  return Access::Ok;
}

void Sci::write_control1(std::uint16_t value, Picos now) {
  bool re_was = (s_.sccr1 & kRe) != 0;
  s_.sccr1 = value;
  bool re = (value & kRe) != 0;
  if (re && !re_was) s_.rx_free_at = std::max(s_.rx_free_at, now);
  if (!re && re_was && s_.rx.busy) {
    // The receiver stops at once; the frame on the line goes unheard.
    s_.rx.busy = false;
    s_.rx_free_at = std::max(s_.rx.end(), now);
    char text[80];
    std::snprintf(text, sizeof text, "SCI%u receiver disabled during a frame: byte 0x%02X lost",
                  channel_, static_cast<unsigned>(s_.rx.byte));
    notice(now, text);
  }
  // Clearing TE lets a frame in the shifter finish; setting it starts a
  // byte that waits in the data register.
  start_tx(now);
}

void Sci::write_data(std::uint8_t byte, Picos now) {
  // TDRE (and TC) clear on "status read with the flag set, then data write".
  // Without that read the chip still loads and sends the byte, but TDRE
  // stays set, and a byte still waiting in the data register is replaced.
  if (s_.seen & kTdre) {
    s_.tdre = false;
  } else {
    char text[96];
    std::snprintf(text, sizeof text, "%.*s write of 0x%02X without a status read that saw TDRE set",
                  static_cast<int>(names_[3].size()), names_[3].data(), static_cast<unsigned>(byte));
    notice(now, text);
  }
  if (s_.seen & kTc) s_.tc = false;
  s_.seen &= ~(kTdre | kTc);
  s_.tdr = byte;
  s_.tdr_full = true;
  start_tx(now);
}

std::string_view Sci::reg_name(std::uint32_t addr) const {
  std::uint32_t offset = addr - base_;
  return offset < kSize ? names_[offset / 2] : std::string_view{};
}

// --- line side --------------------------------------------------------------

void Sci::queue_rx(std::span<const std::uint8_t> bytes, Picos now) {
  advance(now);
  for (std::uint8_t b : bytes) line_.rx_queue.push_back(RxByte{b, now});
  retime();
  advance(now);
}

std::vector<std::uint8_t> Sci::take_tx() {
  std::vector<std::uint8_t> out;
  out.swap(line_.tx_out);
  return out;
}

void Sci::report(SciFrame::Line line, const Shifter& frame) const {
  if (on_frame_) on_frame_(SciFrame{channel_, line, frame.start, frame.bit_time, frame.byte});
}

void Sci::notice(Picos now, std::string_view text) const {
  if (notice_) notice_(now, text);
}

}  // namespace mpc555

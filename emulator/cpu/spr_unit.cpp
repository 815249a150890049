#include "cpu/spr_unit.hpp"

#include <string>
#include <string_view>

#include "cpu/exception_table.hpp"
#include "cpu/ppc_decode.hpp"
#include "util/hex.hpp"

namespace mpc555 {

namespace {
// The timebase and decrementer count at the oscillator divided by 4.
constexpr std::uint64_t kTimebaseDivider = 4;

// The exception registers, traced on write as IMMR and BBCMCR are.
std::string_view exception_spr_name(unsigned spr) {
  switch (spr) {
    case ppc::kSprDsisr: return "DSISR";
    case ppc::kSprDar: return "DAR";
    case ppc::kSprSrr0: return "SRR0";
    case ppc::kSprSrr1: return "SRR1";
    case ppc::kSprEie: return "EIE";
    case ppc::kSprEid: return "EID";
    case ppc::kSprNri: return "NRI";
    case ppc::kSprSprg0: return "SPRG0";
    case ppc::kSprSprg0 + 1: return "SPRG1";
    case ppc::kSprSprg0 + 2: return "SPRG2";
    case ppc::kSprSprg0 + 3: return "SPRG3";
    default: return {};
  }
}
}  // namespace

std::uint64_t SprUnit::ticks(Picos t) const {
  const unsigned __int128 n =
      static_cast<unsigned __int128>(t) * (board_.clock().osc_hz() / kTimebaseDivider) / kPicosPerSecond;
  return static_cast<std::uint64_t>(n);
}

void SprUnit::mirror_all() {
  mirror(kSrr0, s_.srr0);
  mirror(kSrr1, s_.srr1);
  mirror(kDar, s_.dar);
  mirror(kDsisr, s_.dsisr);
  for (unsigned i = 0; i < 4; ++i) mirror(kSprg0 + i, s_.sprg[i]);
}

SprUnit::State SprUnit::current() const {
  State s = s_;
  if (!read_back_) return s;
  s.srr0 = read_back_(mirror_owner_, kSrr0);
  s.srr1 = read_back_(mirror_owner_, kSrr1);
  s.dar = read_back_(mirror_owner_, kDar);
  s.dsisr = read_back_(mirror_owner_, kDsisr);
  for (unsigned i = 0; i < 4; ++i) s.sprg[i] = read_back_(mirror_owner_, kSprg0 + i);
  return s;
}

void SprUnit::chip_reset(Picos t) {
  s_ = State{};
  mirror_all();
  s_.tb_offset = -static_cast<std::int64_t>(ticks(t));
  s_.dec_ticks = ticks(t);
  s_.dec_next = s_.dec_ticks + 1;
}

bool SprUnit::dec_request(Picos t) {
  constexpr std::uint64_t kPeriod = std::uint64_t{1} << 32;  // DEC passes 0 once per wrap
  const std::uint64_t now = ticks(t);
  if (now >= s_.dec_next) {
    s_.dec_pending = true;
    s_.dec_next += ((now - s_.dec_next) / kPeriod + 1) * kPeriod;
  }
  return s_.dec_pending;
}

Picos SprUnit::dec_request_at() const {
  if (s_.dec_pending) return 0;
  // The first time whose tick count reaches dec_next.
  const std::uint64_t hz = board_.clock().osc_hz() / kTimebaseDivider;
  const unsigned __int128 ps = (static_cast<unsigned __int128>(s_.dec_next) * kPicosPerSecond + hz - 1) / hz;
  return ps >= kNever ? kNever - 1 : static_cast<Picos>(ps);
}

std::uint32_t SprUnit::read(unsigned spr, Picos t) const {
  if (read_back_ && (spr == kDsisr || spr == kDar || spr == kSrr0 || spr == kSrr1 || spr - kSprg0 < 4)) {
    return read_back_(mirror_owner_, spr);
  }
  switch (spr) {
    case ppc::kSprTbl: return static_cast<std::uint32_t>(timebase(t));
    case ppc::kSprTbu: return static_cast<std::uint32_t>(timebase(t) >> 32);
    case ppc::kSprDec: return s_.dec_value - static_cast<std::uint32_t>(ticks(t) - s_.dec_ticks);
    case ppc::kSprImmr: return s_.immr;
    case ppc::kSprBbcmcr: return s_.bbcmcr;
    case ppc::kSprDsisr: return s_.dsisr;
    case ppc::kSprDar: return s_.dar;
    case ppc::kSprSrr0: return s_.srr0;
    case ppc::kSprSrr1: return s_.srr1;
    case ppc::kSprSprg0:
    case ppc::kSprSprg0 + 1:
    case ppc::kSprSprg0 + 2:
    case ppc::kSprSprg0 + 3: return s_.sprg[spr - ppc::kSprSprg0];
    default: return 0;  // EIE, EID and NRI read as 0: they are only written
  }
}

std::optional<std::uint32_t> SprUnit::msr_after_write(unsigned spr, std::uint32_t m) {
  switch (spr) {
    case ppc::kSprEie: return m | msr::kEe | msr::kRi;
    case ppc::kSprEid: return (m & ~msr::kEe) | msr::kRi;
    case ppc::kSprNri: return m & ~(msr::kEe | msr::kRi);
    default: return std::nullopt;
  }
}

bool SprUnit::debugger_visible(unsigned spr) {
  return spr == ppc::kSprDec || (!exception_spr_name(spr).empty() && !msr_after_write(spr, 0));
}

void SprUnit::poke(unsigned spr, std::uint32_t value, Picos t) {
  if (spr == ppc::kSprDec) {
    write(spr, value, t, 0);
  } else if (debugger_visible(spr)) {
    set_exception_spr(spr, value);
  }
}

void SprUnit::set_exception_spr(unsigned spr, std::uint32_t value) {
  mirror(spr, value);
  switch (spr) {
    case ppc::kSprDsisr: s_.dsisr = value; break;
    case ppc::kSprDar: s_.dar = value; break;
    case ppc::kSprSrr0: s_.srr0 = value; break;
    case ppc::kSprSrr1: s_.srr1 = value; break;
    case ppc::kSprSprg0:
    case ppc::kSprSprg0 + 1:
    case ppc::kSprSprg0 + 2:
    case ppc::kSprSprg0 + 3: s_.sprg[spr - ppc::kSprSprg0] = value; break;
    default: break;  // EIE, EID, NRI: the MSR (msr_after_write)
  }
}

bool SprUnit::write(unsigned spr, std::uint32_t value, Picos t, std::uint32_t pc) {
  if (const std::string_view name = exception_spr_name(spr); !name.empty()) {
    board_.bus().record(BusEvent{t, pc, true, spr, 4, value, name, Access::Ok});
    set_exception_spr(spr, value);
    return true;
  }
  switch (spr) {
    case ppc::kSprTblW:
    case ppc::kSprTbuW: {
      std::uint64_t tb = timebase(t);
      tb = spr == ppc::kSprTblW ? (tb & 0xFFFFFFFF00000000ULL) | value
                                : (tb & 0xFFFFFFFFULL) | (std::uint64_t{value} << 32);
      s_.tb_offset = static_cast<std::int64_t>(tb - ticks(t));
      return true;
    }
    case ppc::kSprDec:
      s_.dec_value = value;
      s_.dec_ticks = ticks(t);
      s_.dec_next = s_.dec_ticks + std::uint64_t{value} + 1;
      // Best understanding: a request not yet taken goes with the count
      // that raised it, so that one left from reset (DEC counts from 0)
      // does not fire once the firmware has set its own count.
      s_.dec_pending = false;
      return true;
    case ppc::kSprBbcmcr:
      s_.bbcmcr = value;
      board_.bus().record(BusEvent{t, pc, true, spr, 4, value, "BBCMCR", Access::Ok});
      return true;
    case ppc::kSprImmr: {
      board_.bus().record(BusEvent{t, pc, true, spr, 4, value, "IMMR", Access::Ok});
      const unsigned isb = (value & kImmrIsbMask) >> 1;
      if (isb != 0) {
        stops_.end(StopReason::Refused, pc, spr,
                         "IMMR write of " + hex32(value) + " at pc " + hex32(pc) + " moves the register space to ISB " +
                             std::to_string(isb) + "; the emulator models ISB 0 only");
        return false;
      }
      if (!(value & kImmrFlen)) {
        stops_.end(StopReason::Refused, pc, spr,
                         "IMMR write of " + hex32(value) + " at pc " + hex32(pc) +
                             " disables the on-chip flash (FLEN = 0), which the emulator does not model");
        return false;
      }
      s_.immr = (s_.immr & ~kImmrWritable) | (value & kImmrWritable);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace mpc555

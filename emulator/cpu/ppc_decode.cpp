#include "cpu/ppc_decode.hpp"

namespace mpc555::ppc {

namespace {

constexpr unsigned primary(std::uint32_t w) { return w >> 26; }
constexpr unsigned field_d(std::uint32_t w) { return (w >> 21) & 31; }
constexpr unsigned field_a(std::uint32_t w) { return (w >> 16) & 31; }
constexpr unsigned field_b(std::uint32_t w) { return (w >> 11) & 31; }
constexpr unsigned xo10(std::uint32_t w) { return (w >> 1) & 0x3FF; }
constexpr std::uint32_t bit(unsigned r) { return 1u << r; }

struct Form {
  bool store;
  bool update;
  unsigned bytes;
  MemOp::Kind kind = MemOp::Kind::Plain;
};

// D-form loads and stores, primary opcodes 32-55.
std::optional<Form> d_form(unsigned op) {
  switch (op) {
    case 32: return Form{false, false, 4};  // lwz
    case 33: return Form{false, true, 4};   // lwzu
    case 34: return Form{false, false, 1};  // lbz
    case 35: return Form{false, true, 1};   // lbzu
    case 36: return Form{true, false, 4};   // stw
    case 37: return Form{true, true, 4};    // stwu
    case 38: return Form{true, false, 1};   // stb
    case 39: return Form{true, true, 1};    // stbu
    case 40: return Form{false, false, 2};  // lhz
    case 41: return Form{false, true, 2};   // lhzu
    case 42: return Form{false, false, 2};  // lha
    case 43: return Form{false, true, 2};   // lhau
    case 44: return Form{true, false, 2};   // sth
    case 45: return Form{true, true, 2};    // sthu
    case 46: return Form{false, false, 4, MemOp::Kind::Multiple};  // lmw
    case 47: return Form{true, false, 4, MemOp::Kind::Multiple};   // stmw
    case 48: return Form{false, false, 4};  // lfs
    case 49: return Form{false, true, 4};   // lfsu
    case 50: return Form{false, false, 8};  // lfd
    case 51: return Form{false, true, 8};   // lfdu
    case 52: return Form{true, false, 4};   // stfs
    case 53: return Form{true, true, 4};    // stfsu
    case 54: return Form{true, false, 8};   // stfd
    case 55: return Form{true, true, 8};    // stfdu
    default: return std::nullopt;
  }
}

// X-form loads and stores, primary opcode 31.
std::optional<Form> x_form(unsigned xo) {
  using K = MemOp::Kind;
  switch (xo) {
    case 20: return Form{false, false, 4};   // lwarx
    case 23: return Form{false, false, 4};   // lwzx
    case 55: return Form{false, true, 4};    // lwzux
    case 87: return Form{false, false, 1};   // lbzx
    case 119: return Form{false, true, 1};   // lbzux
    case 150: return Form{true, false, 4};   // stwcx.
    case 151: return Form{true, false, 4};   // stwx
    case 183: return Form{true, true, 4};    // stwux
    case 215: return Form{true, false, 1};   // stbx
    case 247: return Form{true, true, 1};    // stbux
    case 279: return Form{false, false, 2};  // lhzx
    case 311: return Form{false, true, 2};   // lhzux
    case 310: return Form{false, false, 4};  // eciwx
    case 343: return Form{false, false, 2};  // lhax
    case 375: return Form{false, true, 2};   // lhaux
    case 407: return Form{true, false, 2};   // sthx
    case 438: return Form{true, false, 4};   // ecowx
    case 439: return Form{true, true, 2};    // sthux
    case 533: return Form{false, false, 1, K::String};  // lswx
    case 534: return Form{false, false, 4};  // lwbrx
    case 535: return Form{false, false, 4};  // lfsx
    case 567: return Form{false, true, 4};   // lfsux
    case 597: return Form{false, false, 1, K::String};  // lswi
    case 599: return Form{false, false, 8};  // lfdx
    case 631: return Form{false, true, 8};   // lfdux
    case 661: return Form{true, false, 1, K::String};   // stswx
    case 662: return Form{true, false, 4};   // stwbrx
    case 663: return Form{true, false, 4};   // stfsx
    case 695: return Form{true, true, 4};    // stfsux
    case 725: return Form{true, false, 1, K::String};   // stswi
    case 727: return Form{true, false, 8};   // stfdx
    case 759: return Form{true, true, 8};    // stfdux
    case 790: return Form{false, false, 2};  // lhbrx
    case 918: return Form{true, false, 2};   // sthbrx
    case 983: return Form{true, false, 4};   // stfiwx
    // Cache block operations: dcbz stores the line (word by word outside
    // RAM); dcbf, dcbst and dcbi probe it as a byte load.
    case 1014: return Form{true, false, 4, K::Cache};   // dcbz
    case 86: return Form{false, false, 1, K::Cache};    // dcbf
    case 54: return Form{false, false, 1, K::Cache};    // dcbst
    case 470: return Form{false, false, 1, K::Cache};   // dcbi
    default: return std::nullopt;
  }
}

constexpr unsigned kCacheLine = 32;

}  // namespace

unsigned MemOp::span() const {
  switch (kind) {
    case Kind::Plain: return bytes;
    case Kind::Multiple: return 4 * (32 - rd);
    case Kind::String: return string_len ? string_len : 128;
    case Kind::Cache: return store ? kCacheLine : 1;
  }
  return bytes;
}

std::uint32_t MemOp::start(std::uint32_t ea) const {
  return kind == Kind::Cache && store ? ea & ~(kCacheLine - 1) : ea;
}

std::optional<MemOp> decode_mem(std::uint32_t w) {
  const unsigned op = primary(w);
  MemOp m{};
  m.rd = field_d(w);
  m.ra = field_a(w);
  if (auto f = d_form(op)) {
    m.kind = f->kind;
    m.store = f->store;
    m.update = f->update;
    m.bytes = f->bytes;
    m.indexed = false;
    m.disp = static_cast<std::int16_t>(w & 0xFFFF);
    return m;
  }
  if (op != 31) return std::nullopt;
  const unsigned xo = xo10(w);
  auto f = x_form(xo);
  if (!f) return std::nullopt;
  m.kind = f->kind;
  m.store = f->store;
  m.update = f->update;
  m.bytes = f->bytes;
  m.rb = field_b(w);
  if (xo == 597 || xo == 725) {
    // lswi/stswi: immediate byte count in the rB field, 0 meaning 32;
    // the address is rA|0 alone.
    m.indexed = false;
    m.disp = 0;
    m.string_len = m.rb ? m.rb : 32;
  } else {
    m.indexed = true;
  }
  if (m.kind == MemOp::Kind::Cache) m.rd = 0;
  return m;
}

std::uint32_t gpr_writes(std::uint32_t w) {
  const unsigned op = primary(w);
  const unsigned rd = field_d(w);
  const unsigned ra = field_a(w);
  if (auto m = decode_mem(w)) {
    std::uint32_t mask = 0;
    if (!m->store) {
      switch (m->kind) {
        case MemOp::Kind::Plain:
          // Floating-point loads write an FPR, not rD.
          if (!(op >= 48 && op <= 51) && !(op == 31 && (xo10(w) == 535 || xo10(w) == 567 ||
                                                         xo10(w) == 599 || xo10(w) == 631))) {
            mask |= bit(rd);
          }
          break;
        case MemOp::Kind::Multiple: mask |= ~0u << rd; break;
        case MemOp::Kind::String: return ~0u;  // wraps through r31 to r0
        case MemOp::Kind::Cache: break;
      }
    }
    if (m->update) mask |= bit(ra);
    return mask;
  }
  switch (op) {
    case 3:                            // twi
    case 10: case 11:                  // cmpli, cmpi
    case 16: case 17: case 18: case 19:  // bc, sc, b, CR ops / bclr / rfi / isync
    case 59: case 63:                  // floating point
      return 0;
    case 7: case 8: case 12: case 13: case 14: case 15:  // mulli subfic addic addic. addi addis
      return bit(rd);
    case 20: case 21: case 23:         // rlwimi rlwinm rlwnm
    case 24: case 25: case 26: case 27: case 28: case 29:  // ori oris xori xoris andi. andis.
      return bit(ra);
    case 31:
      switch (xo10(w)) {
        case 0: case 32:               // cmp, cmpl
        case 4:                        // tw
        case 144: case 146:            // mtcrf, mtmsr
        case 210: case 242:            // mtsr, mtsrin
        case 467:                      // mtspr
        case 598: case 854:            // sync, eieio
        case 278: case 246: case 982:  // dcbt, dcbtst, icbi
        case 306: case 370: case 566:  // tlbie, tlbia, tlbsync
        case 512:                      // mcrxr
          return 0;
        default:
          return bit(rd) | bit(ra);
      }
    default:
      return bit(rd) | bit(ra);
  }
}

std::optional<SprMove> decode_spr_move(std::uint32_t w) {
  if (primary(w) != 31) return std::nullopt;
  const unsigned xo = xo10(w);
  if (xo != 339 && xo != 467 && xo != 371) return std::nullopt;
  SprMove m{};
  m.to_spr = xo == 467;
  m.mftb = xo == 371;
  m.spr = ((w >> 16) & 0x1F) | (((w >> 11) & 0x1F) << 5);
  m.gpr = field_d(w);
  return m;
}

bool served_spr_move(const SprMove& m) {
  switch (m.spr) {
    case kSprDec:
    case kSprImmr:
    case kSprBbcmcr:
    case kSprDsisr:
    case kSprDar:
    case kSprSrr0:
    case kSprSrr1:
    case kSprEie:
    case kSprEid:
    case kSprNri:
    case kSprSprg0:
    case kSprSprg0 + 1:
    case kSprSprg0 + 2:
    case kSprSprg0 + 3:
      return true;
    case kSprTbl:
    case kSprTbu:
      return !m.to_spr;
    case kSprTblW:
    case kSprTbuW:
      return m.to_spr;
    default:
      return false;
  }
}

bool ends_block(std::uint32_t w) {
  switch (primary(w)) {
    case 16: case 17: case 18: return true;  // bc, sc, b
    case 19: {
      const unsigned xo = xo10(w);
      return xo == 16 || xo == 528 || xo == 50 || xo == 150;  // bclr, bcctr, rfi, isync
    }
    default: return false;
  }
}

bool is_trap(std::uint32_t w) { return primary(w) == 3 || (primary(w) == 31 && xo10(w) == 4); }

bool is_rfi(std::uint32_t w) { return primary(w) == 19 && xo10(w) == 50; }

std::optional<unsigned> mtmsr_source(std::uint32_t w) {
  if (primary(w) != 31 || xo10(w) != 146) return std::nullopt;
  return (w >> 21) & 31;
}

bool register_only(std::uint32_t w) {
  switch (primary(w)) {
    case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 15:  // mulli subfic cmpli cmpi addic[.] addi[s]
    case 20: case 21: case 23:                                               // rlwimi rlwinm rlwnm
    case 24: case 25: case 26: case 27: case 28: case 29:                    // ori oris xori xoris andi. andis.
      return true;
    case 19:
      switch (xo10(w)) {
        case 0:                                                        // mcrf
        case 33: case 129: case 193: case 225: case 257: case 289:     // crnor crandc crxor crnand crand creqv
        case 417: case 449:                                            // crorc cror
          return true;
        default: return false;
      }
    case 31:
      switch (xo10(w)) {
        case 0: case 32:                         // cmp cmpl
        case 11: case 75:                        // mulhwu mulhw (no OE form)
        case 19: case 144: case 512:             // mfcr mtcrf mcrxr
        case 24: case 26: case 28: case 60:      // slw cntlzw and andc
        case 124: case 284: case 316: case 412:  // nor eqv xor orc
        case 444: case 476: case 536: case 792:  // or nand srw sraw
        case 824: case 922: case 954:            // srawi extsh extsb
          return true;
        default:
          break;
      }
      switch (xo10(w) & 0x1FF) {  // XO forms, with or without OE
        case 8: case 10: case 40: case 104:      // subfc addc subf neg
        case 136: case 138: case 200: case 202:  // subfe adde subfze addze
        case 232: case 234: case 235: case 266:  // subfme addme mullw add
        case 459: case 491:                      // divwu divw
          return true;
        default: return false;
      }
    default:
      return false;
  }
}

std::optional<std::int32_t> bdnz_displacement(std::uint32_t w) {
  if (primary(w) != 16 || (w & 3) != 0) return std::nullopt;  // bc, relative, no link
  const unsigned bo = field_d(w);
  if ((bo & 0x16) != 0x10) return std::nullopt;  // ignores the condition, decrements, branches while CTR != 0
  return static_cast<std::int16_t>(w & 0xFFFC);
}

bool helper_access(std::uint32_t word) {
  const auto op = decode_mem(word);
  if (!op) return false;
  return op->kind != MemOp::Kind::Plain;
}

}  // namespace mpc555::ppc

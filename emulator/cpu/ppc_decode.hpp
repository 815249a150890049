#pragma once
// The few PowerPC instruction classes the CPU layer decodes itself:
//  - loads and stores, to tell which instruction of a translated block made
//    a data access (Unicorn reports the block, not the instruction);
//  - the SPR and timebase moves it serves instead of Unicorn;
//  - which general registers an instruction may write (conservatively);
//  - the register-only work and the `bdnz` of a counted loop.
// Words are as the core fetches them: big-endian, already byte-swapped.
#include <cstdint>
#include <optional>

namespace mpc555::ppc {

struct MemOp {
  enum class Kind : std::uint8_t { Plain, Multiple, String, Cache };
  Kind kind;
  bool store;
  bool indexed;         // EA = (rA|0) + rB, else (rA|0) + d
  bool update;          // rA receives the EA afterwards
  unsigned bytes;       // size of one access: 1, 2, 4 or 8
  unsigned rd;          // rD / rS field
  unsigned ra;
  unsigned rb;          // indexed forms only
  std::int32_t disp;    // D-forms only
  unsigned string_len;  // lswi/stswi: byte count (0 = unknown, lswx/stswx)
  // Bytes from start(EA) on that the instruction may touch.
  unsigned span() const;
  // The first of them: dcbz works on the whole cache line holding EA.
  std::uint32_t start(std::uint32_t ea) const;
};

std::optional<MemOp> decode_mem(std::uint32_t word);

// Mask of the general registers (bit n = rn) that the instruction may
// write; over-approximates, never misses one.
std::uint32_t gpr_writes(std::uint32_t word);

// mfspr/mtspr/mftb.
struct SprMove {
  bool to_spr;   // mtspr
  bool mftb;     // the mftb form (timebase read through TBR numbers)
  unsigned spr;  // SPR or TBR number
  unsigned gpr;  // rD (mfspr, mftb) or rS (mtspr)
};
std::optional<SprMove> decode_spr_move(std::uint32_t word);

// Encodes the split 10-bit SPR field as it sits in bits 11-20.
constexpr std::uint32_t spr_field(unsigned spr) {
  return ((spr & 0x1Fu) << 16) | (((spr >> 5) & 0x1Fu) << 11);
}

// SPR numbers the emulator serves itself.
inline constexpr unsigned kSprDec = 22;
inline constexpr unsigned kSprTbl = 268;   // read
inline constexpr unsigned kSprTbu = 269;   // read
inline constexpr unsigned kSprTblW = 284;  // write
inline constexpr unsigned kSprTbuW = 285;  // write
inline constexpr unsigned kSprBbcmcr = 560;
inline constexpr unsigned kSprImmr = 638;
// The exception registers, and the core's writes that set MSR[EE] and
// MSR[RI] (EIE), clear EE and set RI (EID), or clear both (NRI).
inline constexpr unsigned kSprDsisr = 18;
inline constexpr unsigned kSprDar = 19;
inline constexpr unsigned kSprSrr0 = 26;
inline constexpr unsigned kSprSrr1 = 27;
inline constexpr unsigned kSprEie = 80;
inline constexpr unsigned kSprEid = 81;
inline constexpr unsigned kSprNri = 82;
inline constexpr unsigned kSprSprg0 = 272;  // to SPRG3 at 275
// The exception registers the library keeps as plain registers, numbered
// 0-7 (DSISR, DAR, SRR0, SRR1, SPRG0-3); -1 for any other SPR.
inline constexpr unsigned kKeptSprCount = 8;
constexpr int kept_spr_index(unsigned spr) {
  if (spr >= kSprSprg0) return spr < kSprSprg0 + 4 ? static_cast<int>(spr - kSprSprg0 + 4) : -1;
  if (spr >= kSprSrr0) return spr <= kSprSrr1 ? static_cast<int>(spr - kSprSrr0 + 2) : -1;
  return spr == kSprDsisr || spr == kSprDar ? static_cast<int>(spr - kSprDsisr) : -1;
}

// True for moves that Unicorn must not execute: timebase and decrementer
// (they crash it), IMMR/BBCMCR and EIE/EID/NRI (it ignores or refuses
// them), and the exception registers, which the machine keeps itself.
bool served_spr_move(const SprMove& move);

// True if the instruction always ends a translated block (branches, sc,
// rfi, isync-class context changes), so a scan for one block stops there.
bool ends_block(std::uint32_t word);

// Loads and stores that Unicorn carries out in C helpers (multiple,
// string and cache block forms): data hooks do not see them. (The
// reservation forms pass them like plain ones.)
bool helper_access(std::uint32_t word);

// Trap instructions (tw, twi).
bool is_trap(std::uint32_t word);
bool is_rfi(std::uint32_t word);
// rS of an mtmsr.
std::optional<unsigned> mtmsr_source(std::uint32_t word);

// Integer and condition-register work that reads and writes nothing but
// the general registers, CR and XER: no memory, no SPR, no branch, no
// floating point, nothing that can trap.
bool register_only(std::uint32_t word);

// `bdnz` in its plain form (decrement CTR, branch while it is non-zero,
// no condition, relative, no link): its displacement, else none.
std::optional<std::int32_t> bdnz_displacement(std::uint32_t word);

}  // namespace mpc555::ppc

#pragma once
// The only place where a register address becomes an access. Each function
// is exactly one volatile load or store of the named width, so the compiler
// can neither merge, split, widen nor reorder register accesses.
#include "types.hpp"

namespace io {

// A fixed address is reached as its rounded-up high half in a register plus
// a signed 16-bit displacement, as @ha/@l do for symbols: one lis per block
// of registers instead of a lis/ori pair per access.
constexpr UNS32 ha(UNS32 addr) { return (addr + 0x8000) & 0xFFFF0000; }
constexpr UNS32 lo(UNS32 addr) { return addr - ha(addr); }

// The high half in a register. The empty asm hides its value, so the
// compiler cannot fold it back into a full constant; identical high halves
// are still shared. Code that picks one of several identical register
// blocks at run time adds the block's distance to this, and the register
// stays a displacement from it.
[[gnu::always_inline]] inline UNS32 high_half(UNS32 addr) {
  UNS32 high = ha(addr);
  asm("" : "+r"(high));
  return high;
}

template <typename T>
[[gnu::always_inline]] inline volatile T* reg(UNS32 addr) {
  if (__builtin_constant_p(addr)) {
    return reinterpret_cast<volatile T*>(high_half(addr) + lo(addr));
  }
  return reinterpret_cast<volatile T*>(addr);
}

[[gnu::always_inline]] inline UNS16 read16(UNS32 addr) { return *reg<UNS16>(addr); }

[[gnu::always_inline]] inline void write16(UNS32 addr, UNS16 value) { *reg<UNS16>(addr) = value; }

[[gnu::always_inline]] inline void write32(UNS32 addr, UNS32 value) { *reg<UNS32>(addr) = value; }

[[gnu::always_inline]] inline UNS8 read8(UNS32 addr) { return *reg<UNS8>(addr); }

[[gnu::always_inline]] inline UNS32 read32(UNS32 addr) { return *reg<UNS32>(addr); }

[[gnu::always_inline]] inline void write8(UNS32 addr, UNS8 value) { *reg<UNS8>(addr) = value; }

}  // namespace io

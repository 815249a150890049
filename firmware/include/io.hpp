#pragma once
// The only place where a register address becomes an access. Each function
// is exactly one volatile load or store of the named width, so the compiler
// can neither merge, split, widen nor reorder register accesses.
#include "types.hpp"

namespace io {

// A fixed address is reached as its rounded-up high half in a register plus
// a signed 16-bit displacement, as @ha/@l do for symbols: one lis per block
// of registers instead of a lis/ori pair per access. The empty asm hides
// the high half's value, so the compiler cannot fold it back into a full
// constant; identical high halves are still shared.
template <typename T>
[[gnu::always_inline]] inline volatile T* reg(UNS32 addr) {
  if (__builtin_constant_p(addr)) {
    UNS32 high = (addr + 0x8000) & 0xFFFF0000;
    const UNS32 low = addr - high;
    asm("" : "+r"(high));
    return reinterpret_cast<volatile T*>(high + low);
  }
  return reinterpret_cast<volatile T*>(addr);
}

[[gnu::always_inline]] inline UNS16 read16(UNS32 addr) { return *reg<UNS16>(addr); }

[[gnu::always_inline]] inline void write16(UNS32 addr, UNS16 value) { *reg<UNS16>(addr) = value; }

[[gnu::always_inline]] inline void write32(UNS32 addr, UNS32 value) { *reg<UNS32>(addr) = value; }

}  // namespace io

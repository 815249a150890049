#pragma once
// How the emulator writes an address or a register value in its messages:
// "0x" and at least eight upper-case digits, so that a word reads the same
// in every line (and a 33-bit end address still reads right).
#include <cstdint>
#include <cstdio>
#include <string>

namespace mpc555 {

inline std::string hex32(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace mpc555

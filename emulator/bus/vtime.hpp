#pragma once
// Virtual time of the emulated board, in picoseconds: exact for any clock
// period the PLL can produce, and 2^64 ps is over 200 days of board time.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace mpc555 {

using Picos = std::uint64_t;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;

// Period of one clock cycle at `hz`, rounded to the nearest picosecond.
constexpr Picos period_of(std::uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }

// "1.500000 s": the time as the emulator's messages give it, to the microsecond.
inline std::string seconds_text(Picos t) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%06llu s", static_cast<unsigned long long>(t / kPicosPerSecond),
                static_cast<unsigned long long>(t % kPicosPerSecond / 1'000'000));
  return text;
}

}  // namespace mpc555

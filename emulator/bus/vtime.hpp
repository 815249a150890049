#pragma once
// Virtual time of the emulated board, in picoseconds: exact for any clock
// period the PLL can produce, and 2^64 ps is over 200 days of board time.
#include <cstdint>
#include <limits>

namespace mpc555 {

using Picos = std::uint64_t;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;

// Period of one clock cycle at `hz`, rounded to the nearest picosecond.
constexpr Picos period_of(std::uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }

}  // namespace mpc555

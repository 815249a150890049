#pragma once
// The guest is big-endian and the host little-endian: every guest word the
// CPU layer reads from or writes to host bytes goes through these.
#include <cstdint>

namespace mpc555 {

// `n` bytes (1 to 8) at `p` as the guest reads them.
inline std::uint64_t load_be(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void store_be(std::uint8_t* p, unsigned n, std::uint64_t v) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

}  // namespace mpc555

#pragma once
// Reading an ELF file's own fields straight from its bytes (big-endian),
// without trusting any of them.
#include <cstdint>

namespace mpc555::elf_bytes {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// [offset, offset + size) lies inside a file of `total` bytes.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

}  // namespace mpc555::elf_bytes

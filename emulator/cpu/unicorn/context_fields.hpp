#pragma once
// Fields of the library's CPU state that its register interface misses,
// found in a saved context (uc_context) once per process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mpc555 {

inline constexpr std::uint32_t kXerFlags[3] = {0x80000000, 0x40000000, 0x20000000};  // SO, OV, CA
inline constexpr std::uint32_t kXerFlagBits = 0xE0000000;
struct XerFlagBytes {
  std::array<std::size_t, 3> at{};
  bool found = false;
};
const XerFlagBytes& xer_flag_bytes();
// Where SRR1's 32 bits lie in a saved context, in host order; none where
// the probe could not tell.
const std::optional<std::size_t>& srr1_offset();
// The same for SRR0, SRR1, DAR, DSISR and SPRG0-3 (`spr` one of them);
// none where the probe could not tell.
std::optional<std::size_t> exception_spr_offset(unsigned spr);

}  // namespace mpc555

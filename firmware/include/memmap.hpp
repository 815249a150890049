#pragma once
// The chip's internal memory map with the internal space at 0 (IMMR[ISB] =
// 0). End addresses are exclusive.
#include "types.hpp"

namespace memmap {

constexpr UNS32 FLASH_START = 0x000000;  // 448 KB on-chip flash
constexpr UNS32 FLASH_END   = 0x070000;
constexpr UNS32 REGS_START  = 0x2FC000;  // USIU up to the SRAM: the register space
constexpr UNS32 REGS_END    = 0x3F9800;
constexpr UNS32 SRAM_START  = 0x3F9800;  // 26 KB on-chip SRAM
constexpr UNS32 SRAM_END    = 0x400000;

static_assert(REGS_END == SRAM_START && SRAM_END == 0x400000);

}  // namespace memmap

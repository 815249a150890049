#pragma once
// The chip's memory map as the CPU layer lays it out in Unicorn, with the
// internal register space at ISB 0 (models/board.hpp maps that part).
#include <cstdint>

namespace mpc555::map {

inline constexpr std::uint32_t kFlashBase = 0x000000;
inline constexpr std::uint32_t kFlashSize = 0x070000;  // 448 KiB
inline constexpr std::uint32_t kSramBase = 0x3F9800;   // 26 KiB up to 0x3FFFFF
inline constexpr std::uint32_t kSramEnd = 0x400000;
// Unicorn maps whole 4 KiB pages, and the SRAM starts in the middle of
// one. The host buffer covers that whole page; the whole pages above it are
// mapped as RAM, the split page as a region whose accesses are served by
// the CPU layer: a bus error in its lower half, the SRAM bytes in its upper
// half (cpu/unicorn/split_page.hpp).
inline constexpr std::uint32_t kPageSize = 0x1000;
inline constexpr std::uint32_t kSramMapBase = 0x3F9000;
inline constexpr std::uint32_t kSramMapSize = kSramEnd - kSramMapBase;
inline constexpr std::uint32_t kSramWholePages = kSramMapBase + kPageSize;

// Return address of call(): an unmapped word, so the return faults on
// fetch. Only a call() takes that fetch as its return; in any other run it
// is the bus error it would be on the chip.
inline constexpr std::uint32_t kCallTrap = 0xFFFFFFFC;

// Flash and SRAM proper (not the lower half of the split page).
constexpr bool in_memory(std::uint32_t addr) {
  return addr < kFlashBase + kFlashSize || (addr >= kSramBase && addr < kSramEnd);
}

}  // namespace mpc555::map

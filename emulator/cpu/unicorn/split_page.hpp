#pragma once
// The page the SRAM starts in the middle of (cpu/memory_map.hpp). Its
// accesses are served here: the SRAM bytes in its upper half, and in its
// lower half a bad access, reported as the library reports one where
// nothing is mapped. Code cannot run from such a region, so the first
// fetch from the upper half pauses the run to map the page as RAM, with
// hooks that fault every access to the lower half; those Unicorn makes in
// C helpers pass no data hook and are checked before they run.
#include <cstdint>

#include "cpu/memory.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/served_instructions.hpp"

namespace mpc555 {

// Host memory for [base, base + size) at any byte boundary: the whole
// pages are mapped as RAM, and the part of a page that `base` starts
// inside is the split page's, which serves it from the same buffer (the
// bytes of `host` before `base` in that page must be host memory too).
void map_ram_at(Engine& engine, std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable);

class SplitPage {
 public:
  SplitPage(Engine& engine, Memory& memory, CodeCache& code, ServedInstructions& served);

  // After the split-code pause.
  void map_as_ram();
  // Stores to `addr` come through this page's callbacks (data hooks see
  // all of those, also the ones made in C helpers).
  bool serves(std::uint32_t addr) const;

 private:
  std::uint64_t on_read(std::uint32_t offset, unsigned size);
  void on_write(std::uint32_t offset, unsigned size, std::uint64_t value);
  std::uint64_t access(bool write, std::uint32_t addr, unsigned size, std::uint64_t value);
  void on_below_data(bool write, std::uint32_t addr, unsigned size);
  void on_below_fetch(std::uint32_t pc, std::uint32_t size);
  bool on_bad_access(BadAccess kind, std::uint32_t addr, unsigned size);
  // A load or store that data hooks do not see is about to run at `pc`.
  void on_helper_access(std::uint32_t pc, std::uint32_t size);

  Engine& engine_;
  Memory& memory_;
  CodeCache& code_;
  ServedInstructions& served_;
  bool as_ram_ = false;
};

}  // namespace mpc555

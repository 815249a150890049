#pragma once
// Memory footprint of a firmware image, read from its ELF section headers:
// what each kind of content costs in the chip's memories.
#include <cstdint>
#include <string>
#include <vector>

namespace mpc555::bench {

struct Footprint {
  std::uint32_t code = 0;     // executable sections (start-up included), vector table excluded
  std::uint32_t vectors = 0;  // executable bytes inside the exception vector table
  std::uint32_t rodata = 0;   // allocated, neither writable nor executable
  std::uint32_t data = 0;     // writable with a load image (.data, .sdata)
  std::uint32_t bss = 0;      // writable, zeroed at start (.bss, .sbss)
  // Functions that must be linked in (support::kModuleFunctions) but are
  // absent, or present with size 0.
  std::vector<std::string> missing;
};

// Throws ImageError (a std::runtime_error) naming the file when the loader refuses it.
Footprint measure_footprint(const std::string& elf_path);

}  // namespace mpc555::bench

#pragma once
// The section and program header tables of a file whose header the loader
// has checked: both tables lie inside the file. Nothing here refuses a
// file; what cannot be read is left out and noted.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "loader/image.hpp"

namespace mpc555::elf_tables {

struct SectionTable {
  std::uint32_t offset;
  std::uint16_t count;       // 0: the file has no section header table
  std::uint16_t name_index;  // e_shstrndx; SHN_UNDEF: no names
};

// Spans point into `file`.
std::vector<Section> read_sections(std::span<const std::uint8_t> file, SectionTable table,
                                   std::vector<std::string>& notes);
std::vector<ProgramHeader> read_program_headers(std::span<const std::uint8_t> file, std::uint32_t offset,
                                                std::uint16_t count);

}  // namespace mpc555::elf_tables

#pragma once
// A firmware ELF file read with libelf for layout checks: its header,
// sections, program headers, symbols (C++ names demangled without their
// parameter lists) and the file bytes of its loadable segments.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace layout {

struct Header {
  unsigned elf_class;
  unsigned data;
  unsigned type;
  unsigned machine;
  std::uint32_t entry;
};

struct Section {
  std::string name;
  std::uint32_t type;
  std::uint32_t flags;
  std::uint32_t addr;
  std::uint32_t size;
};

struct ProgramHeader {
  std::uint32_t type;
  std::uint32_t vaddr;
  std::uint32_t paddr;
  std::uint32_t filesz;
  std::uint32_t memsz;
  std::vector<std::uint8_t> bytes;  // the filesz bytes of the file
};

struct Symbol {
  std::uint32_t value;
  std::uint32_t size;
  unsigned type;     // STT_*
  unsigned bind;     // STB_*
  std::string section;
};

class ElfFile {
 public:
  // Throws std::runtime_error naming the file and the libelf failure.
  explicit ElfFile(const std::string& path);

  Header header;
  std::vector<Section> sections;
  std::vector<ProgramHeader> segments;
  std::multimap<std::string, Symbol> symbols;  // by demangled name

  const Section* section(const std::string& name) const;
  std::optional<Symbol> symbol(const std::string& name) const;  // nullopt if absent or ambiguous
  // Value of a symbol that must exist (throws std::out_of_range otherwise).
  std::uint32_t value(const std::string& name) const;
  // Byte of the load image at a physical address, if a segment's file content covers it.
  std::optional<std::uint8_t> loaded_byte(std::uint32_t paddr) const;
  std::optional<std::uint32_t> loaded_word(std::uint32_t paddr) const;  // big-endian
};

}  // namespace layout

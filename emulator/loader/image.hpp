#pragma once
// A firmware image as the loader accepted it: a 32-bit big-endian PowerPC
// ELF executable, reduced to its loadable bytes and its symbols, with its
// header, section and program header tables as the file holds them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mpc555 {

struct Segment {
  std::uint32_t addr;               // physical load address
  std::vector<std::uint8_t> bytes;  // file content (p_filesz bytes)
  std::uint32_t mem_size;           // p_memsz; bytes past the file content keep power-on content
};

struct Symbol {
  std::string name;  // demangled ("serial::GetAddr"), or as written for C names
  std::uint32_t addr;
  std::uint32_t size;
  std::uint8_t type = 0;      // STT_NOTYPE, STT_OBJECT or STT_FUNC
  std::uint8_t bind = 0;      // STB_*
  std::uint16_t section = 0;  // st_shndx: an index into Image::sections(), or SHN_ABS and the like
};

// The identification and header fields that say what the file is.
struct ElfHeader {
  std::uint8_t elf_class;  // ELFCLASS32
  std::uint8_t data;       // ELFDATA2MSB
  std::uint16_t type;      // ET_EXEC
  std::uint16_t machine;   // EM_PPC
  std::uint32_t flags;
};

struct Section {
  std::string name;  // empty when the file gives none it can be read by (see Image::notes())
  std::uint32_t type;
  std::uint32_t flags;
  std::uint32_t addr;
  std::uint32_t offset;
  std::uint32_t size;
  // The section's file bytes; empty for SHT_NOBITS and for content that
  // does not lie inside the file. Valid as long as an Image holding it lives.
  std::span<const std::uint8_t> content;
};

// A program header as written, loadable or not.
struct ProgramHeader {
  std::uint32_t type;
  std::uint32_t offset;
  std::uint32_t vaddr;
  std::uint32_t paddr;
  std::uint32_t filesz;
  std::uint32_t memsz;
  std::uint32_t flags;
  std::uint32_t align;
  std::span<const std::uint8_t> content;  // the filesz file bytes; empty when they leave the file
};

// Refusal of a file, with one line naming the file and the reason.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Image {
 public:
  // Throws ImageError: "<path>: <reason>".
  static Image load(const std::string& path);
  static Image from_bytes(std::string_view name, std::span<const std::uint8_t> bytes);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const ElfHeader& header() const { return header_; }
  // Every section header by its index, the null section at 0; none when
  // the file has no section header table.
  const std::vector<Section>& sections() const { return sections_; }
  const Section* section(std::string_view name) const;  // the first of that name
  const std::vector<ProgramHeader>& program_headers() const { return program_headers_; }
  // What could not be read from the section headers, one line each. The
  // loader needs none of it, so none of it refuses the file.
  const std::vector<std::string>& notes() const { return notes_; }
  // By demangled name without parameter list ("serial::GetAddr"), by the
  // full demangled name ("serial::GetAddr()") or by the name as written in
  // the file ("_ZN6serial7GetAddrEv"); global symbols before local ones.
  std::optional<Symbol> find(std::string_view name) const;

  // The chip's memories that a segment may fill: [begin, end).
  struct Memory {
    std::uint32_t begin;
    std::uint32_t end;
    std::string_view name;
  };
  static constexpr Memory kFlash{0x000000, 0x070000, "flash"};
  static constexpr Memory kSram{0x3F9800, 0x400000, "SRAM"};

 private:
  static Image from_file(std::string_view name, std::shared_ptr<const std::vector<std::uint8_t>> file);

  struct SymbolNames {
    std::string raw;   // as in the file
    std::string full;  // demangled with its parameter list, or raw
    bool global;
  };

  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::vector<SymbolNames> names_;  // parallel to symbols_
  ElfHeader header_{};
  std::shared_ptr<const std::vector<std::uint8_t>> file_;  // what the content spans point into
  std::vector<Section> sections_;
  std::vector<ProgramHeader> program_headers_;
  std::vector<std::string> notes_;
};

}  // namespace mpc555

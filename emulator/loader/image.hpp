#pragma once
// A firmware image as the loader accepted it: a 32-bit big-endian PowerPC
// ELF executable, reduced to its loadable bytes and its symbols.
#include <cstdint>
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
};

}  // namespace mpc555

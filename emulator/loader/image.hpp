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
  std::optional<Symbol> find(std::string_view name) const;

 private:
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
};

}  // namespace mpc555

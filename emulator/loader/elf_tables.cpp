// Section names are bounded one by one and in total: a hostile file can
// point all its 65535 section headers at one huge name.
#include "loader/elf_tables.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "loader/elf_bytes.hpp"

namespace mpc555::elf_tables {

namespace {

using elf_bytes::be32;
using elf_bytes::fits;

// Turns raw section and program header tables into Section and ProgramHeader records whose content
// spans view the caller's file bytes. read_sections first finds the section name table, then walks
// the headers once, adding a name and content only where those lie in bounds. Problems go through
// one Notes object into the caller's vector, so a bad field costs a line and not the file. Both
// readers step through the tables unchecked, so the tables must already be known to lie inside the
// file with standard entry sizes.
constexpr std::size_t kMaxSectionName = 4096;
constexpr std::size_t kMaxSectionNames = 4u << 20;  // all names together
constexpr std::size_t kMaxNotes = 32;

// Keeps the first kMaxNotes lines and says how many more there were.
class Notes {
 public:
  explicit Notes(std::vector<std::string>& out) : out_(out) {}
  // Call once, after the last add. The summary line is not held to the limit: 40 problems on an
  // empty vector give 32 lines and then "8 more".
  void finish() {
    if (dropped_ != 0) out_.push_back(std::to_string(dropped_) + " more section header problems");
  }
  void add(std::string line) {
    // Lines already in the caller's vector count towards the limit.
    if (out_.size() < kMaxNotes) {
      out_.push_back(std::move(line));
    } else {
      ++dropped_;
    }
  }

 private:
  std::vector<std::string>& out_;
  std::size_t dropped_ = 0;
};

// The section name table, when the file has a readable one.
std::span<const char> name_table(std::span<const std::uint8_t> file, SectionTable table, Notes& notes) {
  if (table.name_index == SHN_UNDEF) {
    notes.add("no section name table");
    return {};
  }
  // Read without a bounds check: name_index must be below table.count, which check_header in
  // image.cpp ensures.
  const std::uint8_t* sh = file.data() + table.offset + std::size_t{table.name_index} * sizeof(Elf32_Shdr);
  const std::string which = "section name table (section " + std::to_string(table.name_index) + ")";
  if (be32(sh + 4) != SHT_STRTAB) {
    notes.add(which + " is not a string table");
    return {};
  }
  const std::uint32_t offset = be32(sh + 16), size = be32(sh + 20);
  if (!fits(offset, size, file.size())) {
    notes.add(which + " runs past the end of the file");
    return {};
  }
  return {reinterpret_cast<const char*>(file.data()) + offset, size};
}

}  // namespace

std::vector<Section> read_sections(std::span<const std::uint8_t> file, SectionTable table,
                                   std::vector<std::string>& out) {
  std::vector<Section> sections;
  if (table.count == 0) return sections;
  Notes notes(out);
  const std::span<const char> names = name_table(file, table, notes);
  std::size_t name_bytes = 0;
  sections.reserve(table.count);
  for (unsigned i = 0; i < table.count; ++i) {
    const std::uint8_t* sh = file.data() + table.offset + std::size_t{i} * sizeof(Elf32_Shdr);
    // Type, flags, address, file offset and size, in Elf32_Shdr order. Name and content start
    // empty and stay so when their checks below fail.
    Section s{{}, be32(sh + 4), be32(sh + 8), be32(sh + 12), be32(sh + 16), be32(sh + 20), {}};
    auto which = [i] { return "section " + std::to_string(i); };

    const std::uint32_t name = be32(sh);
    if (names.empty()) {
      // Already noted, once.
    } else if (name >= names.size()) {
      notes.add(which() + ": name outside the section name table");
    } else {
      // Searches one byte more than the longest name, so 4096 bytes plus the NUL still pass. When
      // no NUL is found, room tells why: up to 4096 the table ended first, at 4097 the name is too
      // long.
      const std::size_t room = std::min(names.size() - name, kMaxSectionName + 1);
      const char* first = names.data() + name;
      const auto* nul = static_cast<const char*>(std::memchr(first, 0, room));
      const std::size_t length = nul ? static_cast<std::size_t>(nul - first) : 0;
      if (!nul && room <= kMaxSectionName) {
        notes.add(which() + ": unterminated name");
      } else if (!nul) {
        notes.add(which() + ": name longer than " + std::to_string(kMaxSectionName) + " bytes");
      } else if (length > kMaxSectionNames - name_bytes) {
        // name_bytes grows only after this test, so it stays within the limit and the subtraction
        // cannot wrap.
        notes.add(which() + ": name left out, the section names pass " + std::to_string(kMaxSectionNames) +
                  " bytes");
      } else {
        s.name.assign(names.data() + name, length);
        name_bytes += length;
      }
    }

    // A SHT_NOBITS section takes no bytes in the file, so its offset and size are not held against
    // the file size.
    if (s.type != SHT_NOBITS) {
      if (fits(s.offset, s.size, file.size())) {
        s.content = file.subspan(s.offset, s.size);
      } else {
        notes.add(which() + ": content runs past the end of the file");
      }
    }
    sections.push_back(std::move(s));
  }
  notes.finish();
  return sections;
}

std::vector<ProgramHeader> read_program_headers(std::span<const std::uint8_t> file, std::uint32_t offset,
                                                std::uint16_t count) {
  std::vector<ProgramHeader> headers;
  headers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* ph = file.data() + offset + std::size_t{i} * sizeof(Elf32_Phdr);
    ProgramHeader h{be32(ph),      be32(ph + 4),  be32(ph + 8),  be32(ph + 12), be32(ph + 16),
                    be32(ph + 20), be32(ph + 24), be32(ph + 28), {}};
    // A range outside the file leaves content empty, without a note. The header is still pushed,
    // so result i is program header i.
    if (fits(h.offset, h.filesz, file.size())) h.content = file.subspan(h.offset, h.filesz);
    headers.push_back(h);
  }
  return headers;
}

}  // namespace mpc555::elf_tables

// ELF loader: a good image built here byte by byte, the refusals of
// malformed files, and robustness against truncated and mutated input.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cpu/memory_map.hpp"
#include "hostile_name.hpp"
#include "loader/image.hpp"

namespace mpc555 {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Field offsets in a 32-bit ELF file.
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::size_t kType = 16, kMachine = 18, kEntry = 24, kPhoff = 28, kShoff = 32, kPhnum = 44;
constexpr std::size_t kPType = 0, kPOffset = 4, kPPaddr = 12, kPFilesz = 16, kPMemsz = 20;
constexpr std::size_t kShOffset = 16, kShSize = 20;

struct SegmentSpec {
  std::uint32_t type;  // PT_LOAD = 1, PT_NOTE = 4
  std::uint32_t paddr;
  Bytes content;
  std::uint32_t memsz;
};

struct SymbolSpec {
  std::string name;
  std::uint32_t value;
  std::uint32_t size;
  std::uint8_t info;  // bind << 4 | type
  std::uint16_t shndx;
};

struct SectionSpec {
  std::string name;
  std::uint32_t type;  // SHT_PROGBITS = 1, SHT_STRTAB = 3, SHT_NOBITS = 8
  std::uint32_t flags;
  std::uint32_t addr;
  Bytes content;
  std::uint32_t nobits_size = 0;
};

constexpr std::uint8_t kGlobalFunc = 0x12, kGlobalObject = 0x11, kLocalObject = 0x01, kSection = 0x03,
                       kGlobalNoType = 0x10;

// Layout: header, program headers, segment contents, extra section
// contents, .symtab, .strtab (section names first, then symbol names),
// section headers [null, .symtab, .strtab, extra sections...].
struct ElfBuilder {
  std::uint32_t entry = 0x3FA004;
  std::uint32_t flags = 0;
  std::vector<SegmentSpec> segments;
  std::vector<SymbolSpec> symbols;
  std::vector<SectionSpec> sections;  // from index 3

  // Where build() put things, for tests that break them.
  std::size_t phoff = kEhdrSize, shoff = 0, symtab_shdr = 0, strtab_off = 0;
  std::vector<std::size_t> content_off;
  std::size_t section_header(std::size_t index) const { return shoff + index * kShdrSize; }

  Bytes build() {
    Bytes b(kEhdrSize + kPhdrSize * segments.size());
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};  // 32-bit, big-endian, version 1
    std::memcpy(b.data(), ident, sizeof ident);
    put16(b, kType, 2);      // ET_EXEC
    put16(b, kMachine, 20);  // EM_PPC
    put32(b, 20, 1);
    put32(b, kEntry, entry);
    put32(b, 36, flags);
    put32(b, kPhoff, static_cast<std::uint32_t>(phoff));
    put16(b, 40, kEhdrSize);
    put16(b, 42, kPhdrSize);
    put16(b, kPhnum, static_cast<std::uint16_t>(segments.size()));
    put16(b, 46, kShdrSize);

    content_off.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const SegmentSpec& s = segments[i];
      std::size_t ph = phoff + i * kPhdrSize;
      content_off.push_back(b.size());
      put32(b, ph + kPType, s.type);
      put32(b, ph + kPOffset, static_cast<std::uint32_t>(b.size()));
      put32(b, ph + 8, s.paddr);
      put32(b, ph + kPPaddr, s.paddr);
      put32(b, ph + kPFilesz, static_cast<std::uint32_t>(s.content.size()));
      put32(b, ph + kPMemsz, s.memsz);
      put32(b, ph + 24, 7);
      b.insert(b.end(), s.content.begin(), s.content.end());
    }

    std::vector<std::size_t> section_off;
    for (const SectionSpec& s : sections) {
      section_off.push_back(b.size());
      b.insert(b.end(), s.content.begin(), s.content.end());
    }

    Bytes strtab{0};
    std::vector<std::uint32_t> section_name{0};
    auto add_name = [&](const std::string& name) {
      section_name.push_back(static_cast<std::uint32_t>(strtab.size()));
      strtab.insert(strtab.end(), name.begin(), name.end());
      strtab.push_back(0);
    };
    add_name(".symtab");
    add_name(".strtab");
    for (const SectionSpec& s : sections) add_name(s.name);
    Bytes symtab(kSymSize, 0);  // entry 0 is the null symbol
    for (const SymbolSpec& s : symbols) {
      std::size_t at = symtab.size();
      symtab.resize(at + kSymSize);
      put32(symtab, at, static_cast<std::uint32_t>(strtab.size()));
      put32(symtab, at + 4, s.value);
      put32(symtab, at + 8, s.size);
      symtab[at + 12] = s.info;
      put16(symtab, at + 14, s.shndx);
      strtab.insert(strtab.end(), s.name.begin(), s.name.end());
      strtab.push_back(0);
    }
    std::size_t symtab_off = b.size();
    b.insert(b.end(), symtab.begin(), symtab.end());
    strtab_off = b.size();
    b.insert(b.end(), strtab.begin(), strtab.end());

    shoff = b.size();
    const std::size_t count = 3 + sections.size();
    b.resize(shoff + count * kShdrSize, 0);
    for (std::size_t i = 1; i < count; ++i) put32(b, section_header(i), section_name[i]);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const SectionSpec& s = sections[i];
      const std::size_t sh = section_header(3 + i);
      put32(b, sh + 4, s.type);
      put32(b, sh + 8, s.flags);
      put32(b, sh + 12, s.addr);
      put32(b, sh + kShOffset, static_cast<std::uint32_t>(section_off[i]));
      put32(b, sh + kShSize, s.type == 8 ? s.nobits_size : static_cast<std::uint32_t>(s.content.size()));
    }
    symtab_shdr = shoff + kShdrSize;
    put32(b, symtab_shdr + 4, 2);  // SHT_SYMTAB
    put32(b, symtab_shdr + kShOffset, static_cast<std::uint32_t>(symtab_off));
    put32(b, symtab_shdr + kShSize, static_cast<std::uint32_t>(symtab.size()));
    put32(b, symtab_shdr + 24, 2);  // sh_link: .strtab
    put32(b, symtab_shdr + 36, kSymSize);
    std::size_t str_shdr = shoff + 2 * kShdrSize;
    put32(b, str_shdr + 4, 3);  // SHT_STRTAB
    put32(b, str_shdr + kShOffset, static_cast<std::uint32_t>(strtab_off));
    put32(b, str_shdr + kShSize, static_cast<std::uint32_t>(strtab.size()));
    put32(b, kShoff, static_cast<std::uint32_t>(shoff));
    put16(b, 48, static_cast<std::uint16_t>(count));
    put16(b, 50, 2);
    return b;
  }
};

// A hello-ram-like image: code in SRAM, a zeroed region, a note.
ElfBuilder good_image() {
  ElfBuilder e;
  e.segments = {
      {1, 0x3FA000, {0x38, 0x60, 0x00, 0x00, 0x3C, 0x20, 0x00, 0x40}, 8},
      {4, 0, {1, 2, 3, 4}, 4},           // PT_NOTE: not loaded
      {1, 0x3FF000, {}, 0xD0},           // zeroed data: no content
      {1, 0x500000, {}, 0},              // memsz 0: ignored wherever it says it is
      {1, 0x010100, {0x48, 0x00, 0x1F, 0x00}, 4},
  };
  e.symbols = {
      {"_start", 0x3FA004, 0, kGlobalFunc, 1},
      {"_ZN6serial7GetAddrEv", 0x3FA100, 0x40, kGlobalFunc, 1},
      {"_ZN6serial5inbufE", 0x3FF050, 128, kGlobalObject, 1},
      {"_ZN6serial7putcharEh", 0x3FA200, 0x20, kGlobalFunc, 1},
      {"_ZZN6serial5delayEvE5count", 0x3FF010, 4, kLocalObject, 1},
      {"counter", 0x3FF020, 4, kLocalObject, 1},   // a static in one file...
      {"counter", 0x3FF024, 4, kGlobalObject, 1},  // ...and the global of that name
      {"undefined_ref", 0, 0, kGlobalFunc, 0},
      {".text", 0x3FA000, 0, kSection, 1},
      {"__SP_INIT", 0x400000, 0, kGlobalNoType, 0xFFF1},  // last: "unterminated_name" breaks it
  };
  return e;
}

TEST(Image, LoadsSegmentsEntryAndSymbols) {
  Image image = Image::from_bytes("good.elf", good_image().build());
  EXPECT_EQ(image.path(), "good.elf");
  EXPECT_EQ(image.entry(), 0x3FA004u);
  ASSERT_EQ(image.segments().size(), 3u);
  EXPECT_EQ(image.segments()[0].addr, 0x3FA000u);
  EXPECT_EQ(image.segments()[0].bytes, (Bytes{0x38, 0x60, 0x00, 0x00, 0x3C, 0x20, 0x00, 0x40}));
  EXPECT_EQ(image.segments()[1].addr, 0x3FF000u);
  EXPECT_TRUE(image.segments()[1].bytes.empty());
  EXPECT_EQ(image.segments()[1].mem_size, 0xD0u);
  EXPECT_EQ(image.segments()[2].addr, 0x10100u);

  struct Lookup {
    std::string_view name;
    std::uint32_t addr;
    std::uint32_t size;
  };
  const Lookup lookups[] = {
      {"serial::GetAddr", 0x3FA100, 0x40},
      {"serial::GetAddr()", 0x3FA100, 0x40},
      {"_ZN6serial7GetAddrEv", 0x3FA100, 0x40},
      {"serial::inbuf", 0x3FF050, 128},
      {"serial::putchar", 0x3FA200, 0x20},
      {"serial::putchar(unsigned char)", 0x3FA200, 0x20},
      {"serial::delay()::count", 0x3FF010, 4},
      {"_start", 0x3FA004, 0},
      {"__SP_INIT", 0x400000, 0},
      {"counter", 0x3FF024, 4},  // the global wins
  };
  for (const Lookup& l : lookups) {
    auto s = image.find(l.name);
    ASSERT_TRUE(s) << l.name;
    EXPECT_EQ(s->addr, l.addr) << l.name;
    EXPECT_EQ(s->size, l.size) << l.name;
  }
  EXPECT_EQ(image.find("serial::GetAddr")->name, "serial::GetAddr");
  EXPECT_FALSE(image.find("undefined_ref"));
  EXPECT_FALSE(image.find(".text"));
  EXPECT_FALSE(image.find("serial"));
  EXPECT_FALSE(image.find(""));
}

TEST(Image, ImageWithoutSectionsHasNoSymbols) {
  ElfBuilder e = good_image();
  Bytes b = e.build();
  put32(b, kShoff, 0);
  put16(b, 48, 0);
  put16(b, 50, 0);
  Image image = Image::from_bytes("stripped.elf", b);
  EXPECT_EQ(image.segments().size(), 3u);
  EXPECT_TRUE(image.symbols().empty());
}

// good_image() with sections of its own: code, zeroed data, a comment and
// a long run of text that a test may turn into the section name table.
ElfBuilder image_with_sections() {
  ElfBuilder e = good_image();
  e.flags = 0x8000;  // EF_PPC_EMB
  Bytes text = e.segments[0].content;
  Bytes long_name(5000, 'a');
  long_name.push_back(0);
  e.sections = {
      {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x3FA000, text},
      {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x3FF000, {}, 0xD0},
      {".comment", SHT_PROGBITS, 0, 0, {'G', 'C', 'C', ':', ' ', 'x'}},
      {".long", SHT_PROGBITS, 0, 0, long_name},
  };
  e.symbols.push_back({"in_text", 0x3FA000, 8, kGlobalFunc, 3});
  e.symbols.push_back({"in_bss", 0x3FF000, 0xD0, 0x21 /* weak object */, 4});
  return e;
}

TEST(Image, KeepsHeaderSectionsProgramHeadersAndSymbolDetails) {
  ElfBuilder e = image_with_sections();
  const Bytes file = e.build();
  Image loaded = Image::from_bytes("sections.elf", file);
  const Image image = loaded;  // content stays readable in a copy of a moved-from image
  { Image gone = std::move(loaded); }

  EXPECT_EQ(image.header().elf_class, ELFCLASS32);
  EXPECT_EQ(image.header().data, ELFDATA2MSB);
  EXPECT_EQ(image.header().type, ET_EXEC);
  EXPECT_EQ(image.header().machine, EM_PPC);
  EXPECT_EQ(image.header().flags, 0x8000u);
  EXPECT_TRUE(image.notes().empty()) << image.notes().front();

  const auto& sections = image.sections();
  ASSERT_EQ(sections.size(), 7u);
  EXPECT_EQ(sections[0].name, "");
  EXPECT_EQ(sections[0].type, SHT_NULL);
  EXPECT_EQ(sections[1].name, ".symtab");
  EXPECT_EQ(sections[1].type, SHT_SYMTAB);
  EXPECT_EQ(sections[2].name, ".strtab");
  EXPECT_EQ(sections[2].type, SHT_STRTAB);
  const Section& text = sections[3];
  EXPECT_EQ(text.name, ".text");
  EXPECT_EQ(text.type, SHT_PROGBITS);
  EXPECT_EQ(text.flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(text.addr, 0x3FA000u);
  EXPECT_EQ(text.size, 8u);
  EXPECT_EQ(Bytes(text.content.begin(), text.content.end()), e.segments[0].content);
  EXPECT_EQ(text.content.data(), image.sections()[3].content.data());
  const Section* bss = image.section(".bss");
  ASSERT_EQ(bss, &sections[4]);
  EXPECT_EQ(bss->type, SHT_NOBITS);
  EXPECT_EQ(bss->size, 0xD0u);
  EXPECT_TRUE(bss->content.empty());
  EXPECT_EQ(std::string(sections[5].content.begin(), sections[5].content.end()), "GCC: x");
  EXPECT_EQ(image.section(".none"), nullptr);

  // Every program header as written, the ones the loader leaves out too.
  const auto& headers = image.program_headers();
  ASSERT_EQ(headers.size(), e.segments.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const ProgramHeader& h = headers[i];
    const SegmentSpec& spec = e.segments[i];
    EXPECT_EQ(h.type, spec.type) << i;
    EXPECT_EQ(h.offset, e.content_off[i]) << i;
    EXPECT_EQ(h.vaddr, spec.paddr) << i;
    EXPECT_EQ(h.paddr, spec.paddr) << i;
    EXPECT_EQ(h.filesz, spec.content.size()) << i;
    EXPECT_EQ(h.memsz, spec.memsz) << i;
    EXPECT_EQ(h.flags, 7u) << i;
    EXPECT_EQ(Bytes(h.content.begin(), h.content.end()), spec.content) << i;
  }

  struct Detail {
    std::string_view name;
    unsigned type, bind, section;
  };
  const Detail details[] = {
      {"serial::GetAddr", STT_FUNC, STB_GLOBAL, 1},
      {"serial::delay()::count", STT_OBJECT, STB_LOCAL, 1},
      {"__SP_INIT", STT_NOTYPE, STB_GLOBAL, SHN_ABS},
      {"in_text", STT_FUNC, STB_GLOBAL, 3},
      {"in_bss", STT_OBJECT, STB_WEAK, 4},
  };
  for (const Detail& d : details) {
    auto s = image.find(d.name);
    ASSERT_TRUE(s) << d.name;
    EXPECT_EQ(s->type, d.type) << d.name;
    EXPECT_EQ(s->bind, d.bind) << d.name;
    EXPECT_EQ(s->section, d.section) << d.name;
  }
}

// Nothing the loader needs comes from the section names or a section's
// content: trouble there is noted and the image loads as it does without.
struct SectionProblem {
  const char* name;
  std::function<void(Bytes&, const ElfBuilder&)> change;
  std::string note;  // empty: nothing to note
  std::size_t unnamed;  // sections left without their name
};

class SectionHeaderProblem : public ::testing::TestWithParam<SectionProblem> {};

TEST_P(SectionHeaderProblem, IsNotedAndTheImageStillLoads) {
  ElfBuilder e = image_with_sections();
  Bytes b = e.build();
  const Image good = Image::from_bytes("good.elf", b);
  GetParam().change(b, e);
  const Image image = Image::from_bytes("noted.elf", b);

  if (GetParam().note.empty()) {
    EXPECT_TRUE(image.notes().empty()) << image.notes().front();
  } else {
    ASSERT_FALSE(image.notes().empty());
    EXPECT_EQ(image.notes().front(), GetParam().note);
  }
  for (const std::string& note : image.notes()) EXPECT_EQ(note.find('\n'), std::string::npos) << note;
  ASSERT_EQ(image.sections().size(), good.sections().size());
  std::size_t unnamed = 0;
  for (std::size_t i = 1; i < image.sections().size(); ++i) unnamed += image.sections()[i].name.empty();
  EXPECT_EQ(unnamed, GetParam().unnamed);
  EXPECT_EQ(image.entry(), good.entry());
  EXPECT_EQ(image.segments().size(), good.segments().size());
  EXPECT_EQ(image.symbols().size(), good.symbols().size());
}

const SectionProblem kSectionProblems[] = {
    {"no_name_table", [](Bytes& b, const ElfBuilder&) { put16(b, 50, 0); }, "no section name table", 6},
    {"name_table_not_strings", [](Bytes& b, const ElfBuilder&) { put16(b, 50, 1); },
     "section name table (section 1) is not a string table", 6},
    {"name_table_past_end",
     [](Bytes& b, const ElfBuilder& e) {
       put16(b, 50, 5);
       put32(b, e.section_header(5) + 4, SHT_STRTAB);
       put32(b, e.section_header(5) + kShOffset, 0xFFFFFF00);
     },
     "section name table (section 5) runs past the end of the file", 6},
    {"name_outside_table", [](Bytes& b, const ElfBuilder& e) { put32(b, e.section_header(3), 0x00FFFFFF); },
     "section 3: name outside the section name table", 1},
    {"unterminated_name",
     [](Bytes& b, const ElfBuilder& e) {
       put16(b, 50, 5);  // "GCC: x" without its end
       put32(b, e.section_header(5) + 4, SHT_STRTAB);
     },
     "section 0: unterminated name", 6},
    {"name_too_long",
     [](Bytes& b, const ElfBuilder& e) {
       put16(b, 50, 6);  // every name starts in the 5000 bytes ahead of its end
       put32(b, e.section_header(6) + 4, SHT_STRTAB);
     },
     "section 0: name longer than 4096 bytes", 6},
    {"content_past_end",
     [](Bytes& b, const ElfBuilder& e) { put32(b, e.section_header(3) + kShOffset, 0xFFFFFFF0); },
     "section 3: content runs past the end of the file", 0},
    {"content_size_past_end",
     [](Bytes& b, const ElfBuilder& e) { put32(b, e.section_header(5) + kShSize, 0xFFFFFFFF); },
     "section 5: content runs past the end of the file", 0},
    {"nobits_anywhere",  // no content to read
     [](Bytes& b, const ElfBuilder& e) {
       put32(b, e.section_header(4) + kShOffset, 0xFFFFFFF0);
       put32(b, e.section_header(4) + kShSize, 0xFFFFFFF0);
     },
     "", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SectionHeaderProblem, ::testing::ValuesIn(kSectionProblems),
                         [](const auto& info) { return std::string(info.param.name); });

// A file can point all its section headers at one long name: what the
// names take is bounded, and so are the notes about them.
TEST(Image, SectionNamesAndNotesAreBounded) {
  ElfBuilder e = good_image();
  e.sections.assign(1100, SectionSpec{"", SHT_PROGBITS, 0, 0, {}});
  Bytes name(4000, 'n');
  name.push_back(0);
  e.sections[0].content = name;
  e.sections[0].type = SHT_STRTAB;
  Bytes b = e.build();
  put16(b, 50, 3);
  for (std::size_t i = 0; i < 3 + e.sections.size(); ++i) put32(b, e.section_header(i), 0);

  const Image image = Image::from_bytes("names.elf", b);
  std::size_t named = 0, bytes = 0;
  for (const Section& s : image.sections()) {
    named += !s.name.empty();
    bytes += s.name.size();
  }
  EXPECT_EQ(named, (4u << 20) / 4000);
  EXPECT_LE(bytes, 4u << 20);
  ASSERT_EQ(image.notes().size(), 33u);
  EXPECT_EQ(image.notes().front(), "section " + std::to_string(named) +
                                       ": name left out, the section names pass 4194304 bytes");
  EXPECT_EQ(image.notes().back(), std::to_string(1103 - named - 32) + " more section header problems");
}

struct Refusal {
  const char* name;
  std::function<Bytes()> make;
  std::string reason;  // the text after "<name>: "
};

Bytes mutated(const std::function<void(Bytes&, ElfBuilder&)>& change) {
  ElfBuilder e = good_image();
  Bytes b = e.build();
  change(b, e);
  return b;
}

Bytes with_segment(SegmentSpec s) {
  ElfBuilder e = good_image();
  e.segments.push_back(std::move(s));
  return e.build();
}

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      {"empty", [] { return Bytes{}; }, "empty file"},
      {"text", [] { std::string t = "#!/bin/sh\necho hello\n"; return Bytes(t.begin(), t.end()); },
       "not an ELF file"},
      {"short_magic", [] { return Bytes{0x7F, 'E', 'L'}; }, "not an ELF file"},
      {"truncated_ident", [] { return Bytes{0x7F, 'E', 'L', 'F', 1, 2, 1}; }, "truncated ELF header"},
      {"truncated_header", [] { Bytes b = good_image().build(); b.resize(30); return b; },
       "truncated ELF header (30 of 52 bytes)"},
      {"little_endian", [] { return mutated([](Bytes& b, ElfBuilder&) { b[5] = 1; }); },
       "little-endian ELF; the MPC555 needs a big-endian image"},
      {"elf64", [] { return mutated([](Bytes& b, ElfBuilder&) { b[4] = 2; }); },
       "64-bit ELF; a 32-bit PowerPC executable is needed"},
      {"bad_class", [] { return mutated([](Bytes& b, ElfBuilder&) { b[4] = 9; }); }, "unknown ELF class 9"},
      {"x86", [] { return mutated([](Bytes& b, ElfBuilder&) { put16(b, kMachine, 3); }); },
       "machine 3 (x86), not PowerPC (EM_PPC)"},
      {"ppc64", [] { return mutated([](Bytes& b, ElfBuilder&) { put16(b, kMachine, 21); }); },
       "machine 21 (64-bit PowerPC), not PowerPC (EM_PPC)"},
      {"relocatable", [] { return mutated([](Bytes& b, ElfBuilder&) { put16(b, kType, 1); }); },
       "not an executable: a relocatable object"},
      {"shared_object", [] { return mutated([](Bytes& b, ElfBuilder&) { put16(b, kType, 3); }); },
       "not an executable: a shared object"},
      {"no_program_headers", [] { return mutated([](Bytes& b, ElfBuilder&) { put16(b, kPhnum, 0); }); },
       "no program headers"},
      {"phdrs_past_end", [] { return mutated([](Bytes& b, ElfBuilder&) { put32(b, kPhoff, 0xFFFFFFF0); }); },
       "program headers past the end of the file"},
      {"phnum_past_end", [] { return mutated([](Bytes& b, ElfBuilder&) { put16(b, kPhnum, 0x7FFF); }); },
       "program headers past the end of the file"},
      {"shdrs_past_end",
       [] { return mutated([](Bytes& b, ElfBuilder&) { put32(b, kShoff, static_cast<std::uint32_t>(b.size() - 8)); }); },
       "section headers past the end of the file"},
      {"only_notes",
       [] {
         ElfBuilder e;
         e.segments = {{4, 0, {1, 2}, 2}, {1, 0x3FA000, {}, 0}};
         return e.build();
       },
       "no loadable segment"},
      {"outside_memory", [] { return with_segment({1, 0x00500000, {1, 2}, 2}); },
       "segment 5 at 0x00500000-0x00500001 lies outside the chip's memory "
       "(flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)"},
      {"past_flash_end", [] { return with_segment({1, 0x0006FFF0, {}, 0x20}); },
       "segment 5 at 0x0006FFF0-0x0007000F lies outside the chip's memory "
       "(flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)"},
      {"below_sram", [] { return with_segment({1, 0x003F97FC, {0, 0, 0, 0, 0, 0, 0, 0}, 8}); },
       "segment 5 at 0x003F97FC-0x003F9803 lies outside the chip's memory "
       "(flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)"},
      {"address_wraps", [] { return with_segment({1, 0xFFFFFFF0, {}, 0x20}); },
       "segment 5 at 0xFFFFFFF0-0x10000000F lies outside the chip's memory "
       "(flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)"},
      {"filesz_over_memsz",
       [] { return mutated([](Bytes& b, ElfBuilder& e) { put32(b, e.phoff + kPMemsz, 4); }); },
       "segment 0: file size 0x00000008 exceeds its memory size 0x00000004"},
      {"content_past_end",
       [] {
         return mutated([](Bytes& b, ElfBuilder& e) {
           put32(b, e.phoff + kPOffset, static_cast<std::uint32_t>(b.size() - 4));
         });
       },
       "segment 0: content at offset"},
      {"offset_overflows",
       [] { return mutated([](Bytes& b, ElfBuilder& e) { put32(b, e.phoff + kPOffset, 0xFFFFFFFC); }); },
       "segment 0: content at offset 0xFFFFFFFC (8 bytes) runs past the end of the file"},
      {"huge_filesz",
       [] {
         return mutated([](Bytes& b, ElfBuilder& e) {
           put32(b, e.phoff + kPFilesz, 0xFFFFFFFF);
           put32(b, e.phoff + kPMemsz, 0xFFFFFFFF);
         });
       },
       "segment 0: content at offset"},
      {"symtab_past_end",
       [] { return mutated([](Bytes& b, ElfBuilder& e) { put32(b, e.symtab_shdr + kShSize, 0x10000000); }); },
       "symbol table runs past the end of the file"},
      {"symtab_odd_size",
       [] { return mutated([](Bytes& b, ElfBuilder& e) { put32(b, e.symtab_shdr + kShSize, 17); }); },
       "malformed symbol table"},
      {"symtab_bad_link",
       [] { return mutated([](Bytes& b, ElfBuilder& e) { put32(b, e.symtab_shdr + 24, 9); }); },
       "symbol table without a string table"},
      {"strtab_past_end",
       [] {
         return mutated([](Bytes& b, ElfBuilder& e) { put32(b, e.shoff + 2 * kShdrSize + kShOffset, 0xFFFFFF00); });
       },
       "string table runs past the end of the file"},
      {"name_outside_strtab",
       [] {
         return mutated([](Bytes& b, ElfBuilder& e) {
           std::size_t symtab = e.strtab_off - (e.symbols.size() + 1) * kSymSize;
           put32(b, symtab + kSymSize, 0x00FFFFFF);
         });
       },
       "symbol name outside the string table"},
      {"entry_unaligned", [] { ElfBuilder e = good_image(); e.entry = 0x3FA005; return e.build(); },
       "entry 0x003FA005 is not a multiple of 4"},
      {"entry_outside_memory", [] { ElfBuilder e = good_image(); e.entry = 0xFFFFFFFC; return e.build(); },
       "entry 0xFFFFFFFC lies outside the chip's memory (flash 0x00000000-0x0006FFFF, SRAM 0x003F9800-0x003FFFFF)"},
      {"entry_below_sram", [] { ElfBuilder e = good_image(); e.entry = 0x3F97FC; return e.build(); },
       "entry 0x003F97FC lies outside the chip's memory"},
      {"entry_past_flash", [] { ElfBuilder e = good_image(); e.entry = 0x70000; return e.build(); },
       "entry 0x00070000 lies outside the chip's memory"},
      {"unterminated_name",
       [] { return mutated([](Bytes& b, ElfBuilder& e) { b[e.shoff - 1] = 'x'; }); },
       "unterminated symbol name"},
  };
  return table;
}

class ImageRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ImageRefusal, OneLineNamingFileAndReason) {
  const Refusal& r = GetParam();
  std::string name = std::string(r.name) + ".elf";
  try {
    Image::from_bytes(name, r.make());
    FAIL() << "accepted";
  } catch (const ImageError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind(name + ": " + r.reason, 0), 0u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Malformed, ImageRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a good image and a few thousand byte mutations of it are
// either loaded, within the chip's memory as any loaded image is, or
// refused in one line that names the file; nothing else may happen.
TEST(Image, SurvivesTruncatedAndMutatedFiles) {
  const Bytes good = good_image().build();
  struct Outcomes {
    unsigned loaded = 0, refused = 0;
  };
  auto try_load = [](const Bytes& b, Outcomes& seen, const std::string& what) {
    try {
      const Image image = Image::from_bytes("fuzz.elf", b);
      ++seen.loaded;
      EXPECT_TRUE(image.entry() % 4 == 0 && mpc555::map::in_memory(image.entry())) << what;
      for (const Segment& seg : image.segments()) {
        const std::uint64_t end = std::uint64_t{seg.addr} + seg.mem_size;
        const bool in_flash = end <= mpc555::map::kFlashBase + mpc555::map::kFlashSize;
        const bool in_sram = seg.addr >= mpc555::map::kSramBase && end <= mpc555::map::kSramEnd;
        EXPECT_TRUE((in_flash || in_sram) && seg.bytes.size() <= seg.mem_size)
            << what << ": segment at " << std::hex << seg.addr << "+" << seg.mem_size;
      }
    } catch (const ImageError& e) {
      ++seen.refused;
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("fuzz.elf: ") && message.size() > 10) << what << ": " << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << what << ": " << message;
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": not a refusal: " << e.what();
    }
  };
  Outcomes truncated;
  for (std::size_t n = 0; n < good.size(); ++n)
    try_load(Bytes(good.begin(), good.begin() + static_cast<long>(n)), truncated, "first " + std::to_string(n) + " bytes");
  EXPECT_GT(truncated.refused, 0u);

  std::mt19937 rng(555);
  std::uniform_int_distribution<std::size_t> pos(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), count(1, 6);
  Outcomes mutated;
  for (int i = 0; i < 5000; ++i) {
    Bytes b = good;
    for (int k = count(rng); k > 0; --k) b[pos(rng)] = static_cast<std::uint8_t>(byte(rng));
    try_load(b, mutated, "mutant " + std::to_string(i));
  }
  // Both ways are taken: the mutants reach past the first check.
  EXPECT_GT(mutated.loaded, 0u);
  EXPECT_GT(mutated.refused, 0u);
}

// Symbols may share one name in the file but each keeps its own copy:
// what the names take together is bounded.
TEST(Image, SharedLongSymbolNamesAreBoundedInTotal) {
  auto sharing = [](std::size_t symbols) {
    ElfBuilder e = good_image();
    const std::string long_name(4000, 'x');
    e.symbols.push_back({long_name, 0x3FA000, 4, kGlobalObject, 1});
    for (std::size_t i = 0; i < symbols; ++i) e.symbols.push_back({"s", 0x3FA000, 4, kGlobalObject, 1});
    Bytes b = e.build();
    const auto strtab = b.begin() + static_cast<long>(e.strtab_off);
    const auto found = std::search(strtab, b.end(), long_name.begin(), long_name.end());
    const auto offset = static_cast<std::uint32_t>(found - strtab);
    const std::size_t symtab = e.strtab_off - (e.symbols.size() + 1) * kSymSize;
    for (std::size_t i = e.symbols.size() - symbols; i < e.symbols.size(); ++i) {
      put32(b, symtab + (i + 1) * kSymSize, offset);
    }
    return b;
  };
  // A name is kept as written, demangled and without parameters: 12000
  // bytes here, 5000 of them within the bound, 6000 past it.
  const std::size_t good = Image::from_bytes("good.elf", good_image().build()).symbols().size();
  EXPECT_EQ(Image::from_bytes("within.elf", sharing(5000)).symbols().size(), good + 5001);
  try {
    Image::from_bytes("shared.elf", sharing(6000));
    FAIL() << "accepted";
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "shared.elf: symbol names take more than 64 MiB");
  }
}

// Entries at the ends of both memories are accepted.
TEST(Image, EntryAtTheEdgesOfMemory) {
  for (std::uint32_t entry : {0x0u, 0x6FFFCu, 0x3F9800u, 0x3FFFFCu}) {
    ElfBuilder e = good_image();
    e.entry = entry;
    EXPECT_EQ(Image::from_bytes("edge.elf", e.build()).entry(), entry);
  }
}

// A name that would demangle to terabytes loads as written, beside
// ordinary names that still demangle.
TEST(Image, ExplodingSymbolNameStaysMangled) {
  ElfBuilder e = good_image();
  const std::string hostile = doubling_name(40);
  e.symbols.insert(e.symbols.begin(), SymbolSpec{hostile, 0x3FA300, 4, kGlobalFunc, 1});
  const Image image = Image::from_bytes("hostile.elf", e.build());
  ASSERT_TRUE(image.find(hostile));
  EXPECT_EQ(image.find(hostile)->addr, 0x3FA300u);
  EXPECT_EQ(image.find(hostile)->name, hostile);
  EXPECT_EQ(image.find("serial::GetAddr")->addr, 0x3FA100u);
}

class ImageFile : public ::testing::Test {
 protected:
  ImageFile() : dir_(std::filesystem::temp_directory_path() / ("loader_test." + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ImageFile() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const Bytes& b) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    return path;
  }
  std::string fifo() {
    const std::string path = (dir_ / "pipe.elf").string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ImageFile, LoadsFromDisk) {
  std::string path = write("good.elf", good_image().build());
  Image image = Image::load(path);
  EXPECT_EQ(image.path(), path);
  EXPECT_EQ(image.segments().size(), 3u);
}

TEST_F(ImageFile, RefusesWhatIsNoImageFile) {
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "missing.elf").string(), "No such file or directory"},
      {dir_.string(), "is a directory"},
      {write("empty.elf", {}), "empty file"},
      {"/dev/null", "not a regular file"},
      {fifo(), "not a regular file"},  // opening it would wait for a writer
  };
  for (const auto& [path, reason] : cases) {
    try {
      Image::load(path);
      ADD_FAILURE() << path << " accepted";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + reason);
    }
  }
}

// The firmware's own image, when the firmware has been built.
TEST(Image, LoadsHelloRam) {
  std::string path = std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not built";
  Image image = Image::load(path);
  EXPECT_EQ(image.entry(), 0x3FA004u);
  auto start = image.find("_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->addr, 0x3FA004u);
  for (const Segment& s : image.segments()) {
    EXPECT_GE(s.addr, Image::kSram.begin);
    EXPECT_LE(s.addr + s.mem_size, Image::kSram.end);
  }
}

}  // namespace
}  // namespace mpc555

// Layout of the two firmware images, read from the ELF files by the
// emulator's loader: header and entry, the link symbols and their
// relations, which addresses carry bytes, the flash vector table,
// small-data reach, and that every module is in; and that no image
// depends on the folder it was built in.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loader/image.hpp"
#include "module_functions.hpp"
#include "support/files.hpp"

namespace {

using mpc555::Image;

struct LinkedSymbol {
  std::uint32_t value;
  std::uint32_t size;
  unsigned type;
  unsigned bind;
  std::string section;  // "*ABS*" for an absolute symbol
};

// The loader's view of an image with the lookups the layout checks make.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : image_(Image::load(path)) {}

  const Image& image() const { return image_; }
  const mpc555::Section* section(const std::string& name) const { return image_.section(name); }

  // nullopt if absent or ambiguous.
  std::optional<LinkedSymbol> symbol(const std::string& name) const {
    std::optional<LinkedSymbol> found;
    for (const mpc555::Symbol& s : image_.symbols()) {
      if (s.name != name) continue;
      if (found) return std::nullopt;
      std::string in_section;
      if (s.section == SHN_ABS) {
        in_section = "*ABS*";
      } else if (s.section < image_.sections().size()) {
        in_section = image_.sections()[s.section].name;
      }
      found = LinkedSymbol{s.addr, s.size, s.type, s.bind, in_section};
    }
    return found;
  }
  // Value of a symbol that must exist.
  std::uint32_t value(const std::string& name) const {
    auto sym = symbol(name);
    if (!sym) throw std::out_of_range("no single symbol " + name);
    return sym->value;
  }
  // Byte of the load image at a physical address, if a segment's file content covers it.
  std::optional<std::uint8_t> loaded_byte(std::uint32_t paddr) const {
    for (const auto& seg : image_.segments()) {
      if (paddr >= seg.addr && paddr - seg.addr < seg.bytes.size()) return seg.bytes[paddr - seg.addr];
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> loaded_word(std::uint32_t paddr) const {  // big-endian
    std::uint32_t word = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      auto byte = loaded_byte(paddr + i);
      if (!byte) return std::nullopt;
      word = word << 8 | *byte;
    }
    return word;
  }

 private:
  Image image_;
};

struct ImageCase {
  const char* name;
  bool flash;
  const char* file;
  std::uint32_t entry;
  const char* entry_symbol;
  std::uint32_t code_start;  // first byte of the code region (start-up included)
};

const ImageCase kImages[] = {
    {"ram", false, "hello-ram.elf", 0x3FA004, "_start", 0x3FA000},
    {"flash", true, "hello-flash.elf", 0x12000, "_hwreset", 0x12000},
};

const ElfFile& image(const std::string& file) {
  static std::map<std::string, std::unique_ptr<ElfFile>> cache;
  auto& slot = cache[file];
  if (!slot) {
    slot = std::make_unique<ElfFile>(std::string(MPC555_IMAGE_DIR) + "/" + file);
  }
  return *slot;
}

class ImageLayout : public testing::TestWithParam<ImageCase> {
 protected:
  const ElfFile& elf() const { return image(GetParam().file); }
  std::uint32_t sym(const std::string& name) const { return elf().value(name); }
  std::uint32_t data_size() const { return sym("__DATA_END") - sym("__DATA_RAM"); }
};

INSTANTIATE_TEST_SUITE_P(Images, ImageLayout, testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ImageLayout, HeaderIsBigEndianPowerPcExecutableWithItsEntry) {
  const auto& h = elf().image().header();
  EXPECT_EQ(h.elf_class, ELFCLASS32);
  EXPECT_EQ(h.data, ELFDATA2MSB);
  EXPECT_EQ(h.type, ET_EXEC);
  EXPECT_EQ(h.machine, EM_PPC);
  EXPECT_EQ(elf().image().entry(), GetParam().entry);
  EXPECT_EQ(sym(GetParam().entry_symbol), GetParam().entry);
}

TEST_P(ImageLayout, RegionSymbolsHaveTwinsAndKeepTheirRelations) {
  for (const char* name : {"__DATA_ROM", "__DATA_RAM", "__DATA_END", "__BSS_START", "__BSS_END",
                           "__HEAP_START", "__HEAP_END", "__SP_END", "__SP_INIT"}) {
    EXPECT_EQ(sym(std::string("_") + name), sym(name)) << name;
  }
  // Fixed by the memory map.
  EXPECT_EQ(sym("__DATA_RAM"), 0x3FF000u);
  EXPECT_EQ(sym("__SP_END"), 0x3FFE00u);
  EXPECT_EQ(sym("__SP_INIT"), 0x400000u);
  EXPECT_EQ(sym("__SP_INIT") - sym("__SP_END"), 512u);
  // Derived from the sizes.
  const auto* sbss = elf().section(".sbss");
  const auto* bss = elf().section(".bss");
  ASSERT_TRUE(sbss && bss);
  EXPECT_EQ(sym("__BSS_START"), sym("__DATA_END"));
  EXPECT_EQ(sym("__BSS_START"), sbss->addr);
  EXPECT_EQ(sym("__BSS_END") % 8, 0u);
  EXPECT_LE(bss->addr + bss->size, sym("__BSS_END"));
  EXPECT_LT(sym("__BSS_END") - (bss->addr + bss->size), 8u);
  EXPECT_EQ(sym("__HEAP_START"), sym("__BSS_END"));
  EXPECT_EQ(sym("__HEAP_END"), sym("__SP_END"));
  EXPECT_LE(sym("__HEAP_START"), sym("__HEAP_END"));
  EXPECT_EQ(sym("__DATA_END") % 8, 0u);
  EXPECT_LE(sym("__DATA_RAM"), sym("__DATA_END"));
}

TEST_P(ImageLayout, CodeRegionIsContiguousAndTheDataImageFollowsIt) {
  const auto* text = elf().section(".text");
  ASSERT_NE(text, nullptr);
  if (GetParam().flash) {
    const auto* startup = elf().section(".abs.00012000");
    ASSERT_NE(startup, nullptr);
    EXPECT_EQ(startup->addr, GetParam().code_start);
    EXPECT_EQ(text->addr, startup->addr + startup->size);  // code directly after the start-up
  } else {
    EXPECT_EQ(text->addr, GetParam().code_start);
  }
  // Read-only small data lies between the code and the data image; it is
  // empty here, so the linker may leave out its section.
  const std::uint32_t sdata2 = sym("_SDA2_BASE_") - 0x7FF0;
  const auto* sdata2_section = elf().section(".sdata2");
  const std::uint32_t sdata2_size = sdata2_section ? sdata2_section->size : 0;
  EXPECT_EQ(sdata2_size, 0u);
  EXPECT_EQ(sdata2, text->addr + text->size);
  EXPECT_EQ(sym("__DATA_ROM"), sdata2 + sdata2_size);
}

// Merged [from, to) ranges of the file bytes that loading places in memory.
std::vector<std::pair<std::uint32_t, std::uint32_t>> loaded_ranges(const ElfFile& elf) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& seg : elf.image().program_headers()) {
    if (seg.type == PT_LOAD && seg.filesz != 0) {
      ranges.emplace_back(seg.paddr, seg.paddr + seg.filesz);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && merged.back().second == r.first) {
      merged.back().second = r.second;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

TEST_P(ImageLayout, OnlyCodeAndDataImageCarryBytes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  if (GetParam().flash) {
    expected.emplace_back(0x10100, 0x10104);  // the reset slot
  }
  expected.emplace_back(GetParam().code_start, sym("__DATA_ROM") + data_size());
  EXPECT_EQ(loaded_ranges(elf()), expected);

  for (const auto& seg : elf().image().program_headers()) {
    EXPECT_EQ(seg.type, PT_LOAD);
    if (seg.vaddr >= sym("__DATA_RAM") && seg.vaddr < sym("__SP_INIT") && seg.filesz != 0) {
      // The run copy of the data: loaded at its load image, never in RAM.
      EXPECT_EQ(seg.vaddr, sym("__DATA_RAM"));
      EXPECT_EQ(seg.paddr, sym("__DATA_ROM"));
    }
  }
  for (const char* zeroed : {".sbss", ".bss"}) {
    EXPECT_EQ(elf().section(zeroed)->type, SHT_NOBITS) << zeroed;
  }
}

TEST_P(ImageLayout, DebugInformationAddsNoLoadedBytes) {
  for (const char* name : {".debug_info", ".debug_line", ".debug_abbrev"}) {
    const auto* s = elf().section(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->flags & SHF_ALLOC, 0u) << name;
  }
}

TEST_P(ImageLayout, SmallDataLiesWithinReachOfItsBase) {
  const std::uint32_t base = sym("_SDA_BASE_");
  const auto* sdata = elf().section(".sdata");
  ASSERT_NE(sdata, nullptr);
  EXPECT_EQ(base, sdata->addr + 0x7FF0);
  for (const char* name : {".sdata", ".sbss"}) {
    const auto* s = elf().section(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_GE(s->addr, base - 0x8000) << name;
    EXPECT_LE(s->addr + s->size, base + 0x8000) << name;
  }
  // Every global of eight bytes or less sits in .sbss, inbuf in .bss.
  const std::pair<const char*, std::uint32_t> globals[] = {
      {"serial::ioport", 2}, {"serial::SByte", 1}, {"serial::Wcount", 2}, {"serial::Rcount", 2},
      {"serial::echo", 1},   {"serial::Addr", 4},
  };
  for (const auto& [name, size] : globals) {
    auto s = elf().symbol(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->section, ".sbss") << name;
    EXPECT_EQ(s->size, size) << name;
  }
  auto inbuf = elf().symbol("serial::inbuf");
  ASSERT_TRUE(inbuf);
  EXPECT_EQ(inbuf->section, ".bss");
  EXPECT_EQ(inbuf->size, 128u);
}

TEST_P(ImageLayout, EveryModuleIsLinkedIn) {
  std::vector<const char*> functions(std::begin(mpc555::support::kModuleFunctions),
                                     std::end(mpc555::support::kModuleFunctions));
  for (const char* name : {"main", "delay", "__init_main", "memcpy", "memset", "tolower"}) functions.push_back(name);
  for (const char* name : functions) {
    auto s = elf().symbol(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->type, STT_FUNC) << name;
    EXPECT_GT(s->size, 0u) << name;
    EXPECT_EQ(s->section, ".text") << name;
  }
  const bool flash = GetParam().flash;
  for (const char* name : {"_start", "exit"}) {
    EXPECT_EQ(elf().symbol(name).has_value(), !flash) << name;
  }
  for (const char* name : {"_hwreset", "start", "__start", "gInterruptVectorTable"}) {
    EXPECT_EQ(elf().symbol(name).has_value(), flash) << name;
  }
}

TEST_P(ImageLayout, GreetingIsConstantTextInTheCode) {
  const auto* text = elf().section(".text");
  ASSERT_NE(text, nullptr);
  const std::string greeting("\n Hello World!", 15);  // with its terminator
  std::string code;
  for (std::uint32_t a = text->addr; a < text->addr + text->size; ++a) {
    code.push_back(static_cast<char>(elf().loaded_byte(a).value_or(0)));
  }
  EXPECT_NE(code.find(greeting), std::string::npos);
}

TEST(RamImage, WordAheadOfStartOnlyClearsARegister) {
  const auto& elf = image("hello-ram.elf");
  EXPECT_EQ(elf.value("_start"), 0x3FA004u);
  const auto word = elf.loaded_word(0x3FA000);
  ASSERT_TRUE(word);
  EXPECT_EQ(*word & 0xFC1FFFFF, 0x38000000u) << "expected li rD,0, got " << std::hex << *word;
}

TEST(FlashImage, VectorTableHoldsOnlyTheResetBranch) {
  const auto& elf = image("hello-flash.elf");
  const std::uint32_t base = elf.value("gInterruptVectorTable");
  EXPECT_EQ(base, 0x10000u);
  const std::uint32_t slots[] = {0x000,  0x100,  0x200,  0x300,  0x400,  0x500,  0x600,  0x700,
                                 0x800,  0x900,  0xC00,  0xD00,  0xE00,  0xF00,  0x1000, 0x1100,
                                 0x1200, 0x1300, 0x1400, 0x1C00, 0x1D00, 0x1E00, 0x1F00};
  for (std::uint32_t offset : slots) {
    char name[16];
    std::snprintf(name, sizeof name, ".abs.%08x", base + offset);
    const auto* s = elf.section(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->addr, base + offset) << name;
    EXPECT_EQ(s->size, offset == 0x100 ? 4u : 0u) << name;
  }
  int in_table = 0;
  for (const auto& s : elf.image().sections()) {
    if ((s.flags & SHF_ALLOC) && s.addr >= base && s.addr < base + 0x2000) {
      ++in_table;
      EXPECT_EQ(s.name.rfind(".abs.", 0), 0u) << s.name;
    }
  }
  EXPECT_EQ(in_table, 23);

  for (std::uint32_t a = base; a < base + 0x2000; ++a) {
    EXPECT_EQ(elf.loaded_byte(a).has_value(), a >= 0x10100 && a < 0x10104) << std::hex << a;
  }
  const auto branch = elf.loaded_word(0x10100);
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, 0x48001F00u);
  // b: opcode 18, AA = LK = 0, signed 26-bit displacement.
  const auto displacement = static_cast<std::int32_t>(*branch << 6) >> 6 & ~3;
  EXPECT_EQ(0x10100 + displacement, elf.value("_hwreset"));

  EXPECT_EQ(elf.value("_hwreset"), base + 0x2000);
  EXPECT_EQ(elf.value("start"), elf.value("_hwreset"));
  EXPECT_EQ(elf.value("__start"), elf.value("_hwreset"));
}

// The build folder's path in an image (debug information names the
// compiler's working folder) would make the same sources give other bytes
// in another folder.
TEST(EveryImage, HoldsNoPathOfTheBuildFolder) {
  const std::string build_dir = std::filesystem::path(MPC555_IMAGE_DIR).parent_path().string();
  if (std::string(MPC555_SOURCE_DIR).starts_with(build_dir)) GTEST_SKIP() << "sources lie in the build folder";
  for (const char* file : {"hello-ram.elf", "hello-flash.elf", "monitor-ram.elf", "monitor-flash.elf",
                           "example-app.elf"}) {
    const std::string bytes = mpc555::support::read_file(std::string(MPC555_IMAGE_DIR) + "/" + file);
    EXPECT_EQ(bytes.find(build_dir), std::string::npos) << file << " names " << build_dir;
  }
}

}  // namespace

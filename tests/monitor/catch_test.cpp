// monitor-flash catches every exception: a fault of a loaded program, or of
// the monitor's own access on a user's behalf, is one line naming it, and
// the prompt comes back with the monitor's memory as it was.
#include <cstdio>
#include <string>

#include "session.hpp"

namespace montest {
namespace {

constexpr std::uint32_t kProgram = 0x3FD000;

struct Fault {
  const char* name;
  const char* words;  // at kProgram, then g kProgram
  const char* line;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const Fault kFaults[] = {
    {"illegal_word", "0", "illegal instruction at 003FD000\n"},
    {"trap", "38600001 7fe00008", "program exception (trap) at 003FD004\n"},
    // lis r4,0x50; lwz r3,16(r4): nothing at 0x500000.
    {"unmapped_load", "3c800050 80640010", "machine check at 003FD004, data 00500010\n"},
    // lis r4,0x50; li r5,8; lwzx r3,r4,r5
    {"unmapped_indexed_load", "3c800050 38a00008 7c64282e", "machine check at 003FD008, data 00500008\n"},
    // lis r4,0x30; stb r3,0x500c(r4): SC1SR is a 16-bit register.
    {"register_width", "3c800030 9864500c", "machine check at 003FD004, data 0030500C\n"},
    // lis r4,0x50; mtctr r4; bctr: a fetch from nothing names no data.
    {"fetch_from_nothing", "3c800050 7c8903a6 4e800420", "machine check at 00500000\n"},
    {"system_call", "44000002", "system call at 003FD004\n"},
};

class Catch : public FlashMonitor, public testing::WithParamInterface<Fault> {};
INSTANTIATE_TEST_SUITE_P(Programs, Catch, testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Catch, OneLineNamesTheFaultAndThePromptComesBack) {
  const Fault& f = GetParam();
  EXPECT_EQ(s().reply(std::string("m.w 3fd000 ") + f.words), "");
  EXPECT_EQ(s().reply("g 3fd000"), f.line);
  // The program's words are as they were, and the monitor goes on.
  EXPECT_TRUE(s().reply("d.w 3fd000 4").starts_with("003FD000  ")) << "no dump after the fault";
  EXPECT_EQ(s().reply("g 3fd000"), f.line);
}

TEST_F(FlashMonitor, AFaultStoresOnlyIntoTheStackTheConsoleAndTheCatchRecords) {
  Bytes pattern(kFlashFreeEnd - kFlashFree);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_TRUE(s().m().write_memory(kFlashFree, pattern));
  EXPECT_EQ(s().reply("m.w 3fd000 3c800050 80640010"), "");
  Bytes before(kFlashFreeEnd - kFlashFree);
  ASSERT_TRUE(s().m().read_memory(kFlashFree, before));

  const mpc555::Image& img = s().m().image();
  struct Range {
    std::uint32_t begin, end;
  };
  std::vector<Range> allowed = {{s().m().addr_of("__SP_END"), s().m().addr_of("__SP_INIT")}};
  for (const auto& sym : img.symbols()) {
    const bool console = sym.name.starts_with("serial::") || sym.name.starts_with("monitor::(anonymous namespace)::");
    const bool record = sym.name == "monitor::trapped" || sym.name == "monitor::stopped_program" ||
                        sym.name == "monitor::program_stopped" || sym.name == "monitor::running";
    if ((console || record) && sym.size != 0) allowed.push_back({sym.addr, sym.addr + sym.size});
  }
  std::vector<std::string> strays;
  s().m().set_ram_write_hook([&](std::uint32_t pc, std::uint32_t addr, unsigned size) {
    for (const Range& r : allowed) {
      if (addr >= r.begin && addr + size <= r.end) return;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%u bytes at %08X (pc %08X)", size, addr, pc);
    strays.push_back(text);
  });
  EXPECT_EQ(s().reply("g 3fd000"), "machine check at 003FD004, data 00500010\n");
  s().m().set_ram_write_hook(nullptr);
  EXPECT_TRUE(strays.empty()) << strays.front();
  Bytes after(before.size());
  ASSERT_TRUE(s().m().read_memory(kFlashFree, after));
  EXPECT_TRUE(after == before) << "the free SRAM changed";
  // The monitor's own state is whole: the load's entry and d's position
  // work as before.
  EXPECT_EQ(s().reply("d 3fd000 4"), "003FD000  3C 80 00 50                                      <..P\n");
  EXPECT_EQ(s().reply("d 3fd000 4"), "003FD000  3C 80 00 50                                      <..P\n");
}

struct OwnAccess {
  const char* line;
  const char* before;  // what came out before the fault
  const char* data;
};

TEST_F(FlashMonitor, ABadRegisterAccessOfACommandIsCaughtWithItsAddress) {
  const OwnAccess kCases[] = {
      {"d 300000 10", "00300000 ", "00300000"},        // DPTMCR is 16-bit
      {"d.w 2fc000 10", "002FC000  00420800 0000FF88", "002FC008"},
      {"d.w 2fc400 4", "002FC400 ", "002FC400"},      // no register there
      {"m 30500c 1", "", "0030500C"},
      {"f 2fc010 4 0", "", "002FC010"},
      {"c 300000 2", "", "00300000"},
  };
  for (const OwnAccess& c : kCases) {
    const std::string out = s().reply(c.line);
    const std::string head = std::string(c.before) + (*c.before ? "\n" : "") + "machine check at ";
    EXPECT_TRUE(out.starts_with(head)) << c.line << ": " << out;
    EXPECT_TRUE(out.ends_with(std::string(", data ") + c.data + "\n")) << c.line << ": " << out;
    unsigned pc = 0;
    EXPECT_EQ(std::sscanf(out.c_str() + head.size(), "%8X", &pc), 1);
    EXPECT_LT(pc, 0x70000u) << "the monitor's own code is in flash: " << out;
  }
}

TEST_F(FlashMonitor, DisplayOverTheRegisterSpaceNeverEndsTheRun) {
  const char* const kBlocks[] = {"2fc000 400", "300000 40", "305000 40", "306000 40", "306800 40",
                                 "307f80 80", "380000 20", "3f0000 20"};
  for (const char* width : {"d.b ", "d.h ", "d.w "}) {
    for (const char* block : kBlocks) s().reply(std::string(width) + block);  // each back at the prompt
  }
  EXPECT_TRUE(s().reply("i").starts_with("IMMR"));
}

TEST(CatchRam, MonitorRamSaysItDoesNotOwnTheVectors) {
  Session ram("monitor-ram.elf");
  EXPECT_NE(ram.reply("i").find("vectors   the loader's in flash: exceptions not caught\n"), std::string::npos);
}

}  // namespace
}  // namespace montest

// monitor-flash catches every exception: a fault of a loaded program, or of
// the monitor's own access on a user's behalf, is one line naming it, and
// the prompt comes back with the monitor's memory as it was.
#include <cstdio>
#include <string>

#include "session.hpp"
#include "srec.hpp"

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

TEST_F(FlashMonitor, AFaultStoresOnlyIntoTheStacksTheConsoleAndTheCatchRecords) {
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
    const bool console = sym.name.starts_with("serial::") || sym.name.starts_with("monitor::(anonymous namespace)::") ||
                         sym.name == "monitor::last_put" || sym.name == "monitor::line_open";
    const bool record = sym.name == "monitor::trapped" || sym.name == "monitor::stopped_program" ||
                        sym.name == "monitor::program_stopped" || sym.name == "monitor::running" ||
                        sym.name == "monitor::caller_sp" || sym.name == "monitor::spare_stack" ||
                        sym.name == "monitor::stepping" || sym.name.starts_with("monitor::link::");  // the gdb link's stop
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

// A program that left its line unfinished, through any output call of the
// table, gets its stop line below it; one that ended its line, right after.
TEST_F(FlashMonitor, TheStopLineStartsOnAFreshLineWhateverTheProgramSent) {
  struct Output {
    const char* call;
    unsigned slot;       // the call's offset in the table
    std::uint32_t arg;   // r3 (text at 3FD100 for puts)
    const char* text;    // at 3FD100
    const char* before;  // the program's output, CR LF as LF
  };
  const Output kCases[] = {
      {"putchar", 4, 'x', "", "x\n"},
      {"putchar_line_feed", 4, '\n', "", "\n"},
      {"putch", 8, 'x', "", "x\n"},
      {"putch_line_end", 8, '\n', "", "\n"},
      {"puts", 12, 0x3FD100, "61 62 0", "ab\n"},
      {"puts_line_end", 12, 0x3FD100, "61 62 a 0", "ab\n"},
      {"puth", 24, 0x2A, "", "002A\n"},
      {"puti", 28, 42, "", "42\n"},
  };
  for (const Output& c : kCases) {
    char words[128];
    // lwz r0,slot(r3); mtctr r0; lis r3,hi; ori r3,r3,lo; li r4,4; bctrl;
    // then an illegal word.
    std::snprintf(words, sizeof words, "m.w 3fd000 800300%02x 7c0903a6 3c60%04x 6063%04x 38800004 4e800421 0", c.slot,
                  c.arg >> 16, c.arg & 0xFFFF);
    EXPECT_EQ(s().reply(words), "");
    if (*c.text) {
      EXPECT_EQ(s().reply(std::string("m.b 3fd100 ") + c.text), "");
    }
    EXPECT_EQ(s().reply("g 3fd000"), std::string(c.before) + "illegal instruction at 003FD018\n") << c.call;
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

// stwu r1,-16(r1); li r4,0x55; stw r4,8(r1); an illegal word at 3FD00C;
// lwz r3,8(r1); addi r1,r1,16; blr: its frame must outlast the stop.
constexpr char kStackProgram[] = "m.w 3fd000 9421fff0 38800055 90810008 0 80610008 38210010 4e800020";

TEST_F(FlashMonitor, RegistersShowTheStoppedProgramAndGGoesOnWhereItStopped) {
  EXPECT_EQ(s().reply(kStackProgram), "");
  EXPECT_EQ(s().reply("g 3fd000"), "illegal instruction at 003FD00C\n");
  const std::string regs = s().reply("r");
  EXPECT_TRUE(regs.starts_with("r0  ")) << regs;
  EXPECT_NE(regs.find("r4  00000055  r5  "), std::string::npos) << regs;
  EXPECT_NE(regs.find("\npc  003FD00C  msr 0000"), std::string::npos) << regs;
  EXPECT_TRUE(regs.ends_with("\nctr 003FD000  xer 00000000\n")) << regs;
  // The monitor's own faults and commands in between leave the program's
  // stack and registers alone.
  EXPECT_TRUE(s().reply("d 300000 2").ends_with(", data 00300000\n"));
  EXPECT_TRUE(s().reply("c 3fd000 1c").starts_with("CRC-32 "));
  EXPECT_EQ(s().reply("r pc 3fd010"), "");
  EXPECT_EQ(s().reply("g"), "returned 00000055\n");
  EXPECT_EQ(s().reply("g"), "no program loaded: give an address; h for help\n");
  EXPECT_EQ(s().reply("r"), "no stopped program; h for help\n");
}

TEST_F(FlashMonitor, AChangedRegisterIsWhatTheProgramGoesOnWith) {
  // A trap, then blr: r3 is what g prints.
  EXPECT_EQ(s().reply("m.w 3fd000 7fe00008 4e800020"), "");
  for (int round = 0; round < 3; ++round) {  // the monitor's stacks alternate
    EXPECT_EQ(s().reply("g 3fd000"), "program exception (trap) at 003FD000\n");
  }
  EXPECT_EQ(s().reply("r r3 1234abcd"), "");
  EXPECT_EQ(s().reply("r pc 3fd004"), "");
  EXPECT_EQ(s().reply("g"), "returned 1234ABCD\n");
}

TEST_F(FlashMonitor, RegisterChangesAreRefusedWithALine) {
  EXPECT_EQ(s().reply("m.w 3fd000 0"), "");
  s().reply("g 3fd000");
  const struct {
    const char* line;
    const char* reply;
  } kCases[] = {
      {"r pcx 1", "no such register: pcx; h for help\n"},
      {"r r32 1", "no such register: r32; h for help\n"},
      {"r r 1", "no such register: r; h for help\n"},
      {"r pc", "missing argument; h for help\n"},
      {"r pc 1 2", "too many arguments; h for help\n"},
      {"r msr 1x", "not a number: 1x; h for help\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(s().reply(c.line), c.reply) << c.line;
  EXPECT_NE(s().reply("r").find("\npc  003FD000  "), std::string::npos);
}

TEST_F(FlashMonitor, AfterALoadGStartsAtItsEntry) {
  EXPECT_EQ(s().reply("m.w 3fd000 0"), "");
  s().reply("g 3fd000");
  s().send("l\r");
  s().read_until("abandons\r\n");
  s().send(srec_file(0x3FE000, {0x38, 0x60, 0x00, 0x99, 0x4E, 0x80, 0x00, 0x20}, 0x3FE000));  // li r3,0x99; blr
  EXPECT_NE(s().read_until("\r\n> ").find("entry 003FE000"), std::string::npos);
  EXPECT_EQ(s().reply("g"), "returned 00000099\n");
}

TEST_F(FlashMonitor, StepRunsOneInstructionAndShowsWhatChanged) {
  EXPECT_EQ(s().reply("s"), "no stopped program; h for help\n");
  // A trap, li r3,0x42; addi r3,r3,1; bl +8; (skipped); blr.
  EXPECT_EQ(s().reply("m.w 3fd000 7fe00008 38600042 38630001 48000009 0 4e800020"), "");
  EXPECT_EQ(s().reply("g 3fd000"), "program exception (trap) at 003FD000\n");
  EXPECT_EQ(s().reply("r pc 3fd004"), "");
  const char* const kSteps[] = {
      "003FD004  38600042  r3  00000042  pc  003FD008\n",
      "003FD008  38630001  r3  00000043  pc  003FD00C\n",
      "003FD00C  48000009  pc  003FD014  lr  003FD010\n",
      "003FD014  4E800020  pc  003FD010\n",
  };
  for (const char* line : kSteps) EXPECT_EQ(s().reply("s"), line);
  EXPECT_EQ(s().reply("s"), "illegal instruction at 003FD010\n");  // a fault in a step is caught as any
  const std::string regs = s().reply("r");
  const std::size_t msr = regs.find("msr ");
  ASSERT_NE(msr, std::string::npos) << regs;
  EXPECT_EQ(std::stoul(regs.substr(msr + 4, 8), nullptr, 16) & 0x400, 0u) << "MSR[SE] stays off: " << regs;
}

// li r3,0x42; three times addi r3,r3,1; blr.
constexpr char kCounting[] = "m.w 3fd000 38600042 38630001 38630001 38630001 4e800020";

TEST_F(FlashMonitor, ABreakpointStopsTheProgramAndIsInMemoryOnlyWhileItRuns) {
  EXPECT_EQ(s().reply(kCounting), "");
  EXPECT_EQ(s().reply("b"), "no breakpoints\n");
  EXPECT_EQ(s().reply("b 3fd008"), "");
  EXPECT_EQ(s().reply("b 3fd00c"), "");
  EXPECT_EQ(s().reply("b"), "003FD008\n003FD00C\n");
  EXPECT_EQ(s().reply("d.w 3fd008 4"), "003FD008  38630001\n");
  EXPECT_EQ(s().reply("g 3fd000"), "breakpoint at 003FD008\n");
  EXPECT_EQ(s().reply("d.w 3fd008 8"), "003FD008  38630001 38630001\n") << "trap words left in";
  EXPECT_NE(s().reply("r").find("r3  00000043"), std::string::npos);
  // g goes on past the breakpoint it stands on, to the next.
  EXPECT_EQ(s().reply("g"), "breakpoint at 003FD00C\n");
  EXPECT_EQ(s().reply("s"), "003FD00C  38630001  r3  00000045  pc  003FD010\n");
  EXPECT_EQ(s().reply("g"), "returned 00000045\n");
  EXPECT_EQ(s().reply("bc 3fd008"), "");
  EXPECT_EQ(s().reply("b"), "003FD00C\n");
  EXPECT_EQ(s().reply("bc"), "");
  EXPECT_EQ(s().reply("g 3fd000"), "returned 00000045\n");
}

TEST_F(FlashMonitor, BreakpointsAreRefusedOutsideTheFreeSramAndPastEight) {
  const struct {
    const char* line;
    const char* reply;
  } kCases[] = {
      {"b 10000", "range in flash, which is read only here; h for help\n"},
      {"b 3ff000", "range over the monitor's own memory; h for help\n"},
      {"b 2fc000", "range outside the free SRAM; h for help\n"},
      {"b 3fd002", "breakpoint address not word-aligned; h for help\n"},
      {"bc 3fd000", "no breakpoint there; h for help\n"},
      {"bc.w", "unknown command: bc.w; h for help\n"},
      {"bx", "unknown command: bx; h for help\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(s().reply(c.line), c.reply) << c.line;
  char line[20];
  for (unsigned i = 0; i < 8; ++i) {
    std::snprintf(line, sizeof line, "b %x", 0x3FD000 + 4 * i);
    EXPECT_EQ(s().reply(line), "") << line;
  }
  EXPECT_EQ(s().reply("b 3fd000"), "breakpoint set already; h for help\n");
  EXPECT_EQ(s().reply("b 3fd020"), "8 breakpoints set already; h for help\n");
}

TEST(CatchRam, MonitorRamSaysItDoesNotOwnTheVectors) {
  Session ram("monitor-ram.elf");
  EXPECT_NE(ram.reply("i").find("vectors   the loader's in flash: exceptions not caught\n"), std::string::npos);
  for (const char* line : {"r", "s", "b 3fe000", "bc"})
    EXPECT_EQ(ram.reply(line), "no exceptions caught here (see i): no stopped program; h for help\n") << line;
}

}  // namespace
}  // namespace montest

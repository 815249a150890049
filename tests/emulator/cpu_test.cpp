// The CPU layer on its own: register accesses placed on their instruction
// and time, exact bounds, faults and exceptions with their pc, the served
// SPRs and timebase, breakpoints, watchpoints, snapshots and calls.
#include <algorithm>
#include <cstdio>

#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;
using mpc555::WatchKind;

TEST_F(LibTest, CallPassesArgumentsAndReturnsR3) {
  EXPECT_EQ(value("count_loop", {7}), 7u);
  EXPECT_EQ(value("rd16", {kSc1Sr}), 0x0180u);  // TDRE and TC after reset
}

// Each access in one translated block is placed on its own instruction:
// its pc, and a time of one clock per instruction from the call.
TEST_F(LibTest, AccessesInOneBlockHaveTheirOwnPcAndTime) {
  Recorder rec(m);
  const std::uint64_t start = m.instructions();
  const Picos t0 = m.now();
  ASSERT_TRUE(call("multi_access").returned());
  struct Expect {
    const char* label;
    bool write;
    std::uint32_t addr;
    unsigned width;
  };
  const Expect expect[] = {
      {"ma_read1", false, kSc1Sr, 2}, {"ma_write1", true, kSwsr, 2}, {"ma_write2", true, kSwsr, 2},
      {"ma_read2", false, kSc1Sr, 2}, {"ma_read3", false, kSypcr, 4},
  };
  ASSERT_EQ(rec.events.size(), std::size(expect));
  const std::uint32_t fn = sym("multi_access");
  for (std::size_t i = 0; i < std::size(expect); ++i) {
    SCOPED_TRACE(expect[i].label);
    const BusEvent& e = rec.events[i];
    const std::uint32_t pc = sym(expect[i].label);
    EXPECT_EQ(e.pc, pc);
    EXPECT_EQ(e.write, expect[i].write);
    EXPECT_EQ(e.addr, expect[i].addr);
    EXPECT_EQ(e.width, expect[i].width);
    EXPECT_EQ(e.time - t0, (pc - fn) / 4 * kCycle20MHz);
  }
  EXPECT_EQ(m.instructions() - start, (sym("ma_read3") - fn) / 4 + 2);
}

// The same address form twice, the base register reloaded in between: the
// first candidate matches the current registers too. After its first run
// the block is instrumented, so later runs are exact.
TEST_F(LibTest, ReloadedBaseRegisterIsPlacedExactlyOnLaterRuns) {
  const std::uint32_t ram = sym("scratch");
  ASSERT_TRUE(call("reload_base", {ram}).returned());
  Recorder rec(m);
  ASSERT_TRUE(call("reload_base", {ram}).returned());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].pc, sym("rb_reg"));
}

// A block that makes a register access is rewritten while the run goes
// on, by the guest's own stores or by the debugger between two runs: its
// next access is placed on the instruction that makes it now.
TEST_F(LibTest, RewrittenCodePlacesItsAccessOnTheNewInstruction) {
  constexpr std::uint32_t kBlock = 0x3FC000;    // nop ; lhz r4,0(r3) ; blr
  constexpr std::uint32_t kCaller = 0x3FD000;   // calls it, rewrites it, calls it again
  constexpr std::uint32_t kNop = 0x60000000;
  constexpr std::uint32_t kLhz = 0xA0830000;    // lhz r4,0(r3)
  constexpr std::uint32_t kBlr = 0x4E800020;
  auto bl = [](std::uint32_t from, std::uint32_t to) { return 0x48000001u | ((to - from) & 0x03FFFFFC); };
  auto put = [&](std::uint32_t at, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) m.write32(at, w), at += 4;
  };
  put(kBlock, {kNop, kLhz, kBlr});
  put(kCaller, {bl(kCaller, kBlock),
                0x90A60000,  // stw r5,0(r6): lhz over the nop
                0x90E60004,  // stw r7,4(r6): nop over the lhz
                bl(kCaller + 12, kBlock), 0x48000000});
  m.set_gpr(3, kSc1Sr);
  m.set_gpr(5, kLhz);
  m.set_gpr(6, kBlock);
  m.set_gpr(7, kNop);
  m.set_pc(kCaller);
  Recorder rec(m);
  ASSERT_EQ(m.run_until(kCaller + 16).reason, StopReason::Breakpoint);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].pc, kBlock + 4);
  EXPECT_EQ(rec.events[1].pc, kBlock);

  put(kBlock, {kNop, kLhz});  // back, by the debugger
  m.set_pc(kCaller + 12);
  ASSERT_EQ(m.run_until(kCaller + 16).reason, StopReason::Breakpoint);
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[2].pc, kBlock + 4);
}

// dcbz stores the whole line that holds its address, from the line's
// start: a fault there is the dcbz's, not that of a store before it in
// the block.
TEST_F(LibTest, DcbzInsideALineIsPlacedOnItself) {
  constexpr std::uint32_t kAt = 0x3FC000;
  m.write32(kAt, 0x90A60000);      // stw r5,0(r6): to SRAM
  m.write32(kAt + 4, 0x7C0307EC);  // dcbz 0,r3: the line from 0x305000, not a register
  m.write32(kAt + 8, 0x48000000);  // b .
  m.set_gpr(3, 0x305010);
  m.set_gpr(6, 0x3FD000);
  m.set_pc(kAt);
  const auto stop = m.run(RunLimits{{}, 100});
  EXPECT_EQ(stop.reason, StopReason::BusFault);
  EXPECT_EQ(stop.message, "bus error: write of 4 bytes at 0x00305000 (pc 0x003FC004)");
  EXPECT_EQ(stop.pc, kAt + 4);
}

struct BoundCase {
  const char* name;
  std::uint64_t instructions;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundTest : public LibTest, public ::testing::WithParamInterface<BoundCase> {};

// Instruction bounds stop on the instruction, also inside a block.
TEST_P(BoundTest, StopsAfterExactlyThatManyInstructions) {
  m.set_pc(sym("count_loop"));
  m.set_gpr(3, 1'000'000);
  const auto stop = m.run(RunLimits{std::nullopt, GetParam().instructions});
  EXPECT_EQ(stop.reason, StopReason::InstructionLimit);
  EXPECT_EQ(stop.exit_code(), 0);
  EXPECT_EQ(m.instructions(), GetParam().instructions);
  EXPECT_EQ(m.now(), GetParam().instructions * kCycle20MHz);
}

INSTANTIATE_TEST_SUITE_P(Counts, BoundTest,
                         ::testing::Values(BoundCase{"one", 1}, BoundCase{"two", 2}, BoundCase{"mid_block", 4},
                                           BoundCase{"many", 100'001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibTest, TimeBoundStopsOnTheInstructionAtThatTime) {
  m.set_pc(sym("spin"));
  const auto stop = m.run(RunLimits{150 * kMs, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::TimeLimit);
  EXPECT_EQ(m.now(), 150 * kMs);
  EXPECT_EQ(m.instructions(), 150 * kMs / kCycle20MHz);
}

// A slice end that need not be exact stops at a block start at or before
// it, never after; slices in a row end where one exact run ends.
TEST_F(LibTest, InexactSliceEndsComeEarlyNeverLateAndAddUp) {
  m.set_pc(sym("count_loop"));
  m.set_gpr(3, 1'000'000);
  const Picos end = 2 * kMs + 7 * kCycle20MHz;  // inside a pass
  bool early = false;
  while (m.now() < end) {
    RunLimits slice{std::min(end, m.now() + 3 * kUs + kCycle20MHz), std::nullopt};
    slice.exact_time = slice.max_time == end;
    const auto stop = m.run(slice);
    ASSERT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
    ASSERT_LE(m.now(), *slice.max_time);
    early = early || m.now() < *slice.max_time;
  }
  EXPECT_TRUE(early) << "no slice ended early: the case does not test inexact ends";
  EXPECT_EQ(m.now(), end);
  const std::uint32_t pc = m.pc(), r4 = m.gpr(4);
  m.reset();
  m.set_pc(sym("count_loop"));
  m.set_gpr(3, 1'000'000);
  m.run(RunLimits{end, std::nullopt});
  EXPECT_EQ(m.pc(), pc);
  EXPECT_EQ(m.gpr(4), r4);
}

TEST_F(LibTest, StepRunsOneInstruction) {
  m.set_pc(sym("count_loop"));
  m.set_gpr(3, 5);
  for (int i = 1; i <= 4; ++i) {
    const std::uint32_t pc = m.pc();
    const auto stop = m.step();
    ASSERT_EQ(stop.reason, StopReason::Step) << stop.message;
    EXPECT_EQ(m.instructions(), static_cast<std::uint64_t>(i));
    EXPECT_NE(m.pc(), pc);
  }
}

TEST_F(LibTest, BreakpointStopsBeforeTheInstructionAndContinuesFromIt) {
  const std::uint32_t loop = sym("count_loop") + 8;  // the loop's first instruction
  m.set_pc(sym("count_loop"));
  m.set_gpr(3, 3);
  m.add_breakpoint(loop);
  for (unsigned pass = 0; pass < 3; ++pass) {
    const auto stop = m.run();
    ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
    EXPECT_EQ(m.pc(), loop);
    EXPECT_EQ(m.gpr(4), pass);
  }
  m.remove_breakpoint(loop);
  m.add_breakpoint(sym("count_loop") + 20);  // after the loop
  EXPECT_EQ(m.run().reason, StopReason::Breakpoint);
  EXPECT_EQ(m.gpr(3), 3u);
}

TEST_F(LibTest, RunUntilStopsAtThePc) {
  m.set_pc(sym("wait_service"));
  const auto stop = m.run_until(sym("sci_recv"), RunLimits{kMs, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::Breakpoint);
  EXPECT_EQ(m.pc(), sym("sci_recv"));
}

TEST_F(LibTest, WatchpointReportsTheAccessingInstruction) {
  const std::uint32_t scratch = sym("scratch");
  m.add_watchpoint(scratch, 4, WatchKind::Write);
  const auto r = call("wr32", {scratch, 0x1234});
  ASSERT_EQ(r.stop.reason, StopReason::Watchpoint) << r.stop.message;
  EXPECT_EQ(r.stop.pc, sym("wr32"));
  EXPECT_EQ(r.stop.addr, scratch);
  m.remove_watchpoint(scratch, 4, WatchKind::Write);
  EXPECT_TRUE(call("wr32", {scratch, 1}).returned());
}

// Watchpoints on hand-made code in free SRAM: a program at kProgram with
// r3 pointing at its data, ending in a branch back to its start.
constexpr std::uint32_t kProgram = 0x3FC000;
constexpr std::uint32_t kData = 0x3FD000;
constexpr std::uint32_t kAddiR6 = 0x38C60001;  // addi r6, r6, 1
constexpr std::uint32_t kAddiR7 = 0x38E70001;  // addi r7, r7, 1
constexpr std::uint32_t kStwR4_4 = 0x90830004;  // stw r4, 4(r3)
constexpr std::uint32_t kLhzR5_0 = 0xA0A30000;  // lhz r5, 0(r3)
constexpr std::uint32_t kStmwR28_0 = 0xBF830000;  // stmw r28, 0(r3)
constexpr std::uint32_t kDcbz = 0x7C001FEC;        // dcbz 0, r3: the 32-byte line holding r3
constexpr std::uint32_t kBackTo = 0x48000000;  // b, displacement added

class WatchTest : public LibTest {
 protected:
  // Loads `words` at kProgram, then a branch to kProgram; pc there, r3 = `r3`.
  void program(std::initializer_list<std::uint32_t> words, std::uint32_t r3) {
    load_loop(kProgram, std::span<const std::uint32_t>(words.begin(), words.size()));
    m.set_gpr(3, r3);
    m.set_gpr(4, 0xCAFEF00D);
    for (unsigned r : {5u, 6u, 7u}) m.set_gpr(r, 0);
  }
  mpc555::StopInfo run(std::uint64_t instructions = 100) { return m.run(RunLimits{std::nullopt, instructions}); }
};

// The stop comes before the access: the instructions before it in the
// block have run, it and those after it have not. Going on carries the
// access out once; the next pass over it stops again.
TEST_F(WatchTest, WriteWatchStopsBeforeTheStoreAndResumesOverIt) {
  program({kAddiR6, kStwR4_4, kAddiR7}, kData);
  m.write32(kData + 4, 0);
  m.add_watchpoint(kData + 4, 4, WatchKind::Write);
  const std::uint64_t start = m.instructions();
  auto s = run();
  ASSERT_EQ(s.reason, StopReason::Watchpoint) << s.message;
  EXPECT_EQ(s.pc, kProgram + 4);
  EXPECT_EQ(s.addr, kData + 4);
  EXPECT_EQ(m.pc(), kProgram + 4);
  EXPECT_EQ(m.instructions() - start, 1u);
  EXPECT_EQ(m.gpr(6), 1u);
  EXPECT_EQ(m.gpr(7), 0u) << "nothing after the store ran";
  EXPECT_EQ(m.read32(kData + 4), 0u) << "the store was not made";
  s = run();
  ASSERT_EQ(s.reason, StopReason::Watchpoint) << s.message;
  EXPECT_EQ(s.pc, kProgram + 4);
  EXPECT_EQ(m.instructions() - start, 5u) << "one pass later";
  EXPECT_EQ(m.read32(kData + 4), 0xCAFEF00Du);
  EXPECT_EQ(m.gpr(6), 2u);
  EXPECT_EQ(m.gpr(7), 1u);
}

// The stop names the kind of the watchpoint that fired; over the same
// bytes one of the access's own direction is named before an access one,
// whichever was set first.
TEST_F(WatchTest, StopNamesTheKindThatFired) {
  struct Case {
    std::uint32_t insn;
    std::initializer_list<WatchKind> set;  // in this order
    WatchKind named;
  };
  const Case cases[] = {
      {kStwR4_4, {WatchKind::Access, WatchKind::Write}, WatchKind::Write},
      {kStwR4_4, {WatchKind::Read, WatchKind::Access}, WatchKind::Access},
      {kLhzR5_0, {WatchKind::Access, WatchKind::Read}, WatchKind::Read},
      {kLhzR5_0, {WatchKind::Write, WatchKind::Access}, WatchKind::Access},
  };
  for (const Case& c : cases) {
    program({c.insn}, kData);
    const std::uint32_t at = c.insn == kStwR4_4 ? kData + 4 : kData;
    for (WatchKind k : c.set) m.add_watchpoint(at, 4, k);
    const auto s = run();
    ASSERT_EQ(s.reason, StopReason::Watchpoint) << s.message;
    ASSERT_TRUE(s.watch.has_value());
    EXPECT_EQ(*s.watch, c.named) << std::hex << c.insn;
    for (WatchKind k : c.set) m.remove_watchpoint(at, 4, k);
  }
}

// An instruction the machine serves itself writes the pc, after which the
// library calls no other hook there: a breakpoint set on it once it is
// hooked is still hit, before it, and going on serves it once.
TEST_F(WatchTest, BreakpointOnAServedInstructionStopsBeforeIt) {
  constexpr std::uint32_t kMftbR5 = 0x7CAC42E6;  // mftb r5
  program({kAddiR6, kMftbR5, kAddiR7}, kData);
  ASSERT_EQ(run(8).reason, StopReason::InstructionLimit);  // two passes: the mftb is hooked
  m.add_breakpoint(kProgram + 4);
  for (std::uint32_t pass = 3; pass < 6; ++pass) {
    const std::uint64_t start = m.instructions();
    const auto s = run();
    ASSERT_EQ(s.reason, StopReason::Breakpoint) << s.message;
    EXPECT_EQ(m.pc(), kProgram + 4);
    EXPECT_EQ(m.gpr(6), pass);
    EXPECT_EQ(m.gpr(7), pass - 1) << "the mftb and what follows ran once a pass";
    EXPECT_EQ(m.instructions() - start, pass == 3 ? 1u : 4u);
  }
}

// A store multiple that reaches the watched word stops before its first
// word, which lies outside the watched range.
TEST_F(WatchTest, StoreMultipleReachingTheWatchStopsBeforeItsFirstWord) {
  program({kAddiR6, kStmwR28_0, kAddiR7}, kData);
  for (unsigned r = 28; r < 32; ++r) m.set_gpr(r, 0x11111111 * (r - 27));
  for (std::uint32_t a = kData; a < kData + 16; a += 4) m.write32(a, 0);
  m.add_watchpoint(kData + 12, 2, WatchKind::Write);
  const auto s = run();
  ASSERT_EQ(s.reason, StopReason::Watchpoint) << s.message;
  EXPECT_EQ(s.pc, kProgram + 4);
  EXPECT_EQ(s.addr, kData + 12);
  for (std::uint32_t a = kData; a < kData + 16; a += 4) EXPECT_EQ(m.read32(a), 0u) << std::hex << a;
}

// A stwcx. that holds its reservation stops before it stores, and going
// on makes the store.
TEST_F(WatchTest, ReservedStoreStopsBeforeItStores) {
  constexpr std::uint32_t kLwarxR5 = 0x7CA01828;   // lwarx r5, 0, r3
  constexpr std::uint32_t kStwcxR4 = 0x7C80192D;   // stwcx. r4, 0, r3
  program({kLwarxR5, kStwcxR4, kAddiR7}, kData);
  m.write32(kData, 0);
  m.add_watchpoint(kData, 4, WatchKind::Write);
  auto s = run();
  ASSERT_EQ(s.reason, StopReason::Watchpoint) << s.message;
  EXPECT_EQ(s.pc, kProgram + 4);
  EXPECT_EQ(m.read32(kData), 0u);
  m.remove_watchpoint(kData, 4, WatchKind::Write);
  ASSERT_EQ(run(2).reason, StopReason::InstructionLimit);
  EXPECT_EQ(m.read32(kData), 0xCAFEF00Du);
  EXPECT_EQ(m.gpr(7), 1u);
}

// A read of a register stops before the model sees it.
TEST_F(WatchTest, ReadWatchOnARegisterStopsBeforeTheModelIsRead) {
  program({kAddiR6, kLhzR5_0, kAddiR7}, kSc1Sr);
  m.set_gpr(5, 0x77);
  m.add_watchpoint(kSc1Sr, 2, WatchKind::Read);
  Recorder rec(m);
  const auto s = run();
  ASSERT_EQ(s.reason, StopReason::Watchpoint) << s.message;
  EXPECT_EQ(s.pc, kProgram + 4);
  EXPECT_EQ(s.addr, kSc1Sr);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(m.gpr(5), 0x77u);
  ASSERT_EQ(run(2).reason, StopReason::InstructionLimit);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(m.gpr(5), 0x0180u) << "the read made on going on";
}

// Which kinds stop which accesses; a store to flash with a write watch on
// it stops at the watch, not at the bus error it would be.
struct KindCase {
  const char* name;
  std::uint32_t insn;
  std::uint32_t r3;
  std::uint32_t watch;
  WatchKind kind;
  StopReason expect;
};

class WatchKinds : public WatchTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(WatchKinds, StopOnlyTheirAccesses) {
  const KindCase& c = GetParam();
  program({c.insn}, c.r3);
  m.add_watchpoint(c.watch, 4, c.kind);
  const auto s = run(6);
  EXPECT_EQ(s.reason, c.expect) << s.message;
  if (c.expect == StopReason::Watchpoint) {
    EXPECT_EQ(s.pc, kProgram);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchKinds,
    ::testing::Values(KindCase{"read_watch_store", kStwR4_4, kData, kData + 4, WatchKind::Read, StopReason::InstructionLimit},
                      KindCase{"write_watch_load", kLhzR5_0, kData, kData, WatchKind::Write, StopReason::InstructionLimit},
                      KindCase{"access_watch_load", kLhzR5_0, kData, kData, WatchKind::Access, StopReason::Watchpoint},
                      KindCase{"access_watch_store", kStwR4_4, kData, kData + 4, WatchKind::Access, StopReason::Watchpoint},
                      KindCase{"watch_beside", kStwR4_4, kData, kData + 8, WatchKind::Write, StopReason::InstructionLimit},
                      KindCase{"dcbz_line_start_watched", kDcbz, kData + 8, kData, WatchKind::Write, StopReason::Watchpoint},
                      KindCase{"dcbz_next_line_unwatched", kDcbz, kData + 8, kData + 32, WatchKind::Write, StopReason::InstructionLimit},
                      KindCase{"flash_store_watched", kStwR4_4, 0x100, 0x104, WatchKind::Write, StopReason::Watchpoint},
                      KindCase{"flash_store_unwatched", kStwR4_4, 0x100, 0x200, WatchKind::Write, StopReason::BusFault}),
    [](const auto& info) { return std::string(info.param.name); });

// With code run from the split page, which maps it as RAM, an access to
// its lower half is a bus error before anything is stored or loaded, also
// for the forms Unicorn carries out in C helpers; one just above is not.
struct BelowCase {
  const char* name;
  std::uint32_t insn;
  std::uint32_t r3;
  std::uint32_t fault_addr;  // 0: no fault
};

constexpr std::uint32_t kSramBase = 0x3F9800;

class BelowSram : public WatchTest, public ::testing::WithParamInterface<BelowCase> {};

TEST_P(BelowSram, AccessesFaultBeforeTheyAreMade) {
  const BelowCase& c = GetParam();
  program({c.insn}, c.r3);
  m.write32(kSramBase, kBackTo | ((kProgram - kSramBase) & 0x03FFFFFC));
  m.set_pc(kSramBase);
  std::uint8_t before[16];
  ASSERT_TRUE(m.read_memory(kSramBase, before));
  const auto s = run(3);
  if (!c.fault_addr) {
    EXPECT_EQ(s.reason, StopReason::InstructionLimit) << s.message;
    return;
  }
  ASSERT_EQ(s.reason, StopReason::BusFault) << s.message;
  EXPECT_EQ(s.pc, kProgram);
  EXPECT_EQ(s.addr, c.fault_addr);
  std::uint8_t after[16];
  ASSERT_TRUE(m.read_memory(kSramBase, after));
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(after))) << "nothing stored above";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BelowSram,
    ::testing::Values(BelowCase{"store", kStwR4_4, 0x3F97F0, 0x3F97F4},
                      BelowCase{"store_multiple", kStmwR28_0, 0x3F97F8, 0x3F97F8},
                      BelowCase{"load_multiple", 0xBB830000, 0x3F97F8, 0x3F97F8},  // lmw r28, 0(r3)
                      BelowCase{"store_string", 0x7F833DAA, 0x3F97FC, 0x3F97FC},   // stswi r28, r3, 7
                      BelowCase{"dcbz", kDcbz, 0x3F97F0, 0x3F97E0},
                      BelowCase{"store_multiple_above", kStmwR28_0, 0x3F9800, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibTest, RamWriteHookSeesStoresWithTheirPc) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stores;
  m.set_ram_write_hook([&](std::uint32_t pc, std::uint32_t addr, unsigned) { stores.emplace_back(pc, addr); });
  ASSERT_TRUE(call("stack_write").returned());
  m.set_ram_write_hook(nullptr);
  ASSERT_GE(stores.size(), 2u);  // the frame's back chain (stwu), then the stored word
  EXPECT_EQ(stores[0].first, sym("stack_write"));
  EXPECT_EQ(stores[1].first, sym("sw_store"));
  EXPECT_EQ(stores[1].second, stores[0].second + 8);
}

// ---- faults and exceptions --------------------------------------------------

struct FaultCase {
  const char* name;
  const char* function;
  std::vector<std::uint32_t> args;
  StopReason reason;
  const char* message;  // printf format with the pc
  const char* pc_symbol;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public LibTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, StopsWithTheMessageAndThePcOfTheFaultingInstruction) {
  const FaultCase& c = GetParam();
  mpc555::CallResult r{};
  switch (c.args.size()) {
    case 0: r = call(c.function); break;
    case 1: r = call(c.function, {c.args[0]}); break;
    default: r = call(c.function, {c.args[0], c.args[1]}); break;
  }
  char expected[200];
  std::snprintf(expected, sizeof expected, c.message, static_cast<unsigned>(sym(c.pc_symbol)));
  EXPECT_EQ(r.stop.reason, c.reason);
  EXPECT_EQ(r.stop.message, expected);
  EXPECT_EQ(r.stop.pc, sym(c.pc_symbol));
  EXPECT_EQ(m.pc(), sym(c.pc_symbol));
  EXPECT_EQ(r.stop.exit_code(), c.reason == StopReason::CpuException ? 5 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    ::testing::Values(
        FaultCase{"unmapped_write", "wr16", {0x500000, 1}, StopReason::BusFault,
                  "bus error: write of 2 bytes at 0x00500000 (pc 0x%08X)", "wr16"},
        FaultCase{"unmapped_read", "rd32", {0x01000000}, StopReason::BusFault,
                  "bus error: read of 4 bytes at 0x01000000 (pc 0x%08X)", "rd32"},
        FaultCase{"below_sram", "rd8", {0x3F8FFF}, StopReason::BusFault,
                  "bus error: read of 1 byte at 0x003F8FFF (pc 0x%08X)", "rd8"},
        // The SRAM starts in the middle of a 4 KiB page.
        FaultCase{"sram_page_below_sram_read", "rd8", {0x3F97FF}, StopReason::BusFault,
                  "bus error: read of 1 byte at 0x003F97FF (pc 0x%08X)", "rd8"},
        FaultCase{"sram_page_below_sram_write", "wr32", {0x3F9000, 1}, StopReason::BusFault,
                  "bus error: write of 4 bytes at 0x003F9000 (pc 0x%08X)", "wr32"},
        FaultCase{"flash_write", "wr32", {0x12000, 0}, StopReason::BusFault,
                  "bus error: write of 4 bytes at 0x00012000 (pc 0x%08X): the on-chip flash is read-only", "wr32"},
        FaultCase{"unmodeled_register", "rd16", {0x305030}, StopReason::BusFault,
                  "bus error: read of 2 bytes at 0x00305030 (pc 0x%08X)", "rd16"},
        FaultCase{"byte_of_status", "rd8", {kSc1Sr}, StopReason::WidthFault,
                  "width fault: read of 1 byte at 0x0030500C (pc 0x%08X): SC1SR is a 16-bit register", "rd8"},
        FaultCase{"word_of_status", "wr32", {kSc1Sr, 0x41}, StopReason::WidthFault,
                  "width fault: write of 4 bytes at 0x0030500C (pc 0x%08X): SC1SR is a 16-bit register", "wr32"},
        FaultCase{"misaligned", "wr32", {kSc1Dr, 0x41}, StopReason::WidthFault,
                  "width fault: misaligned write of 4 bytes at 0x0030500E (pc 0x%08X)", "wr32"},
        // A misaligned load comes to the register space as aligned pieces
        // of its own size: only its address tells.
        FaultCase{"misaligned_word_read", "rd32", {kSc1Dr}, StopReason::WidthFault,
                  "width fault: misaligned read of 4 bytes at 0x0030500E (pc 0x%08X)", "rd32"},
        FaultCase{"misaligned_halfword_read", "rd16", {kSc1Sr + 1}, StopReason::WidthFault,
                  "width fault: misaligned read of 2 bytes at 0x0030500D (pc 0x%08X)", "rd16"},
        FaultCase{"halfword_of_sypcr", "rd16", {kSypcr}, StopReason::WidthFault,
                  "width fault: read of 2 bytes at 0x002FC004 (pc 0x%08X): SYPCR is a 32-bit register", "rd16"},
        FaultCase{"illegal", "illegal", {}, StopReason::CpuException,
                  "unserved CPU exception: illegal instruction 0x00000000 at pc 0x%08X, vector 0xFFF01000 empty", "illegal"},
        FaultCase{"sc", "syscall", {}, StopReason::CpuException,
                  "unserved CPU exception: system call (sc) at pc 0x%08X, vector 0xFFF00C00 empty", "syscall"},
        FaultCase{"trap", "trap", {}, StopReason::CpuException, "unserved CPU exception: trap at pc 0x%08X, vector 0xFFF00700 empty",
                  "trap"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibTest, FetchOutsideMemoryIsABusError) {
  const auto r = call("jump", {0x500000});
  EXPECT_EQ(r.stop.reason, StopReason::BusFault);
  EXPECT_EQ(r.stop.message, "bus error: instruction fetch at 0x00500000 (pc 0x00500000, reached from " +
                                [&] {
                                  char t[16];
                                  std::snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(sym("jump") + 4));
                                  return std::string(t);
                                }() +
                                ")");
  EXPECT_EQ(r.stop.exit_code(), 3);
}

// The return address of call() is an ordinary address outside memory in
// any other run: started there or branched to, a fetch bus error.
TEST_F(LibTest, CallReturnAddressIsABusErrorOutsideACall) {
  m.set_pc(0xFFFFFFFC);
  auto stop = m.run(RunLimits{std::nullopt, 1000});
  EXPECT_EQ(stop.reason, StopReason::BusFault);
  EXPECT_EQ(stop.message, "bus error: instruction fetch at 0xFFFFFFFC (pc 0xFFFFFFFC)");
  EXPECT_EQ(stop.exit_code(), 3);
  m.set_pc(sym("jump"));
  m.set_gpr(3, 0xFFFFFFFC);
  stop = m.run(RunLimits{std::nullopt, 1000});
  EXPECT_EQ(stop.reason, StopReason::BusFault);
  EXPECT_EQ(stop.pc, 0xFFFFFFFCu);
  EXPECT_EQ(value("rd32", {sym("scratch")}), 0u);  // a call() still returns through it
}

// The lowest 2 KiB of the SRAM share a page with 2 KiB that are no
// memory: data and code in the SRAM half work, before and after code ran
// there; every access below the SRAM is a bus error, before and after.
TEST_F(LibTest, SramStartsInTheMiddleOfAPage) {
  const std::uint32_t code = 0x3F9800;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before code ran there" : "after code ran there");
    EXPECT_TRUE(call("wr32", {0x3F9FFC, 0x12345678}).returned());
    EXPECT_EQ(value("rd32", {0x3F9FFC}), 0x12345678u);
    EXPECT_EQ(value("rd16", {0x3F9800}), round == 0 ? 0u : 0x3860u);
    EXPECT_EQ(call("rd16", {0x3F97FE}).stop.reason, StopReason::BusFault);
    EXPECT_EQ(call("wr8", {0x3F9000, 1}).stop.reason, StopReason::BusFault);
    const auto r = call("jump", {0x3F97FC});
    EXPECT_EQ(r.stop.reason, StopReason::BusFault);
    EXPECT_EQ(r.stop.message.rfind("bus error: instruction fetch at 0x003F97FC (pc 0x003F97FC", 0), 0u)
        << r.stop.message;
    m.write32(code, 0x38600007);      // li r3, 7
    m.write32(code + 4, 0x4E800020);  // blr
    const auto ran = call("jump", {code});
    ASSERT_TRUE(ran.returned()) << ran.stop.message;
    EXPECT_EQ(ran.r3, 7u);
  }
}

TEST_F(LibTest, RegisterFaultsAreInTheTrace) {
  Recorder rec(m);
  call("rd8", {kSc1Sr});
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].status, mpc555::Access::WidthFault);
  call("wr16", {0x500000, 1});
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].status, mpc555::Access::BusError);
  EXPECT_EQ(rec.events[1].pc, sym("wr16"));
}

// ---- special-purpose registers ---------------------------------------------

TEST_F(LibTest, ImmrAndBbcmcrWritesAreServedAndTraced) {
  Recorder rec(m);
  ASSERT_TRUE(call("set_immr", {0xFFF00800}).returned());
  ASSERT_TRUE(call("set_bbcmcr", {0}).returned());
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.names[0], "IMMR");
  EXPECT_EQ(rec.events[0].addr, 638u);
  EXPECT_EQ(rec.events[0].value, 0xFFF00800u);
  EXPECT_EQ(rec.events[0].width, 4u);
  EXPECT_TRUE(rec.events[0].write);
  EXPECT_EQ(rec.events[0].pc, sym("set_immr"));
  EXPECT_EQ(rec.names[1], "BBCMCR");
  EXPECT_EQ(rec.events[1].addr, 560u);
  EXPECT_EQ(value("get_immr") & 0xFFFF, 0x0800u);  // ISB 0, FLEN set
  ASSERT_TRUE(call("set_bbcmcr", {0x1234}).returned());
  EXPECT_EQ(value("get_bbcmcr"), 0x1234u);
}

TEST_F(LibTest, ImmrMovingTheRegisterSpaceIsRefused) {
  const auto r = call("set_immr", {0xFFF00802});  // ISB 1
  EXPECT_EQ(r.stop.reason, StopReason::Refused);
  EXPECT_EQ(r.stop.exit_code(), 2);
  EXPECT_NE(r.stop.message.find("ISB 1"), std::string::npos) << r.stop.message;
  EXPECT_EQ(m.pc(), sym("set_immr"));
}

// The timebase runs at the oscillator / 4: 1 MHz, a tick every 20 clocks.
TEST_F(LibTest, TimebaseAndDecrementerFollowVirtualTime) {
  EXPECT_NEAR(value("tb_delta", {2000}), 2000 * 3 / 20, 1);
  const std::uint32_t a = value("get_tbl");
  const std::uint32_t b = value("get_tbl_spr");
  EXPECT_GE(b, a);
  EXPECT_EQ(value("get_tbu"), 0u);
  ASSERT_TRUE(call("set_tb", {0xFFFFFFF0, 7}).returned());
  EXPECT_EQ(value("get_tbu"), 7u);
  ASSERT_TRUE(call("set_dec", {1000}).returned());
  m.set_pc(sym("spin"));
  m.run(RunLimits{m.now() + 100 * kUs, std::nullopt});
  const std::uint32_t dec = value("get_dec");
  EXPECT_LE(dec, 1000u - 100u);
  EXPECT_GE(dec, 1000u - 102u);
}

// Code the guest writes itself is checked for such instructions too.
TEST_F(LibTest, TimebaseReadInCodeWrittenAtRunTime) {
  constexpr std::uint32_t kMftbR3 = 0x7C6C42E6;
  constexpr std::uint32_t kMfdecR3 = 0x7C7602A6;
  auto r = call("run_word", {kMftbR3});
  ASSERT_TRUE(r.returned()) << r.stop.message;
  EXPECT_NEAR(r.r3, m.now() / kUs, 1);
  r = call("run_word", {kMfdecR3});  // the same place, other code
  ASSERT_TRUE(r.returned()) << r.stop.message;
  EXPECT_NEAR(0u - r.r3, m.now() / kUs, 1);  // counts down from 0 at reset
}

TEST_F(LibTest, ClockChangeScalesTimeFromTheStoreOn) {
  ASSERT_TRUE(call("set_clock", {9}).returned());  // MF 9: 40 MHz
  EXPECT_EQ(m.system_hz(), 40'000'000u);
  const Picos t = m.now();
  const std::uint64_t n = m.instructions();
  ASSERT_TRUE(call("count_loop", {100}).returned());
  EXPECT_EQ(m.now() - t, (m.instructions() - n) * 25'000);
}

// ---- snapshots --------------------------------------------------------------

TEST_F(LibTest, RestoreBringsBackRegistersMemoryModelsAndTime) {
  const std::uint32_t scratch = sym("scratch");
  ASSERT_TRUE(call("sci_init", {kSci1}).returned());
  const auto snap = m.snapshot();
  const Picos t = m.now();
  const std::uint32_t r1 = m.gpr(1);
  ASSERT_TRUE(call("wr32", {scratch, 0xCAFE}).returned());
  ASSERT_TRUE(call("wr16", {kSc1Dr, 'x'}).returned());
  ASSERT_TRUE(call("set_clock", {1}).returned());
  m.restore(*snap);
  EXPECT_EQ(m.now(), t);
  EXPECT_EQ(m.gpr(1), r1);
  EXPECT_EQ(m.read32(scratch), 0u);
  EXPECT_EQ(m.system_hz(), 20'000'000u);
  EXPECT_EQ(value("rd16", {kSc1Sr}), 0x0180u);
  EXPECT_EQ(m.take_tx(1).size(), 0u);
}

TEST_F(LibTest, ManyCallsFromOneSnapshot) {
  const auto snap = m.snapshot();
  for (std::uint32_t i = 0; i < 2000; ++i) {
    m.restore(*snap);
    ASSERT_EQ(value("count_loop", {i % 50 + 1}), i % 50 + 1);
  }
}

// Calls in a row, some from a snapshot taken between them, keep one frame:
// they neither sink below __SP_END nor, started from r1 in the stack as at
// main, write at or above that r1.
TEST_F(LibTest, CallsInARowStayInOneFrame) {
  const std::uint32_t sp_end = sym("__SP_END");
  for (const std::uint32_t sp : {0u, 0x3FFFC0u}) {  // outside the stack; main's frame
    SCOPED_TRACE(sp);
    m.reset();
    m.set_gpr(1, sp);
    const std::uint32_t top = sp ? sp : sym("__SP_INIT");
    std::uint32_t low = ~0u, high = 0;
    m.set_ram_write_hook([&](std::uint32_t, std::uint32_t addr, unsigned size) {
      low = std::min(low, addr);
      high = std::max(high, addr + size);
    });
    ASSERT_TRUE(call("stack_write").returned());
    const std::uint32_t frame = m.gpr(1);
    const auto snap = m.snapshot();
    for (int i = 0; i < 100; ++i) {
      if (i % 10 == 0) m.restore(*snap);
      ASSERT_TRUE(call("stack_write").returned()) << i;
      ASSERT_EQ(m.gpr(1), frame) << "call " << i;
    }
    m.set_ram_write_hook(nullptr);
    EXPECT_GE(low, sp_end);
    EXPECT_LE(high, top);
  }
}

TEST_F(LibTest, MemoryViewOfTheDebugger) {
  EXPECT_EQ(m.read32(sym("rd8")), 0x88630000u);  // lbz r3,0(r3)
  EXPECT_EQ(m.read16(kSc1Sr), 0x0180u);           // peek: no side effect
  std::uint8_t b[4];
  EXPECT_FALSE(m.read_memory(0x3F97FE, b));  // below the SRAM
  EXPECT_FALSE(m.read_memory(0x500000, b));
  EXPECT_THROW(m.read8(0x500000), std::out_of_range);
  EXPECT_THROW(m.addr_of("no_such_symbol"), std::out_of_range);
}

// XER as the debugger reads and writes it holds SO, OV and CA as the core
// sets and uses them.
TEST_F(LibTest, XerHoldsTheSummaryOverflowAndCarryTheCoreSets) {
  constexpr std::uint32_t kAddo = 0x7C632614;   // addo r3,r3,r4
  constexpr std::uint32_t kAdde = 0x7CC63914;   // adde r6,r6,r7
  constexpr std::uint32_t kMfxer = 0x7D0102A6;  // mfxer r8
  const std::uint32_t words[] = {kAddo, kAdde, kMfxer};
  load_loop(kProgram, words);
  m.set_gpr(3, 0x7FFFFFFF);
  m.set_gpr(4, 1);
  m.set_gpr(6, 10);
  m.set_gpr(7, 20);
  m.set_xer(0x20000005);  // CA, and a string byte count
  EXPECT_EQ(m.xer(), 0x20000005u);
  m.run(RunLimits{{}, 3});
  EXPECT_EQ(m.gpr(6), 31u) << "adde took the carry written";
  EXPECT_EQ(m.gpr(8), 0xC0000005u) << "mfxer: SO and OV from the overflow, CA used up";
  EXPECT_EQ(m.xer(), 0xC0000005u);
  m.set_xer(0);
  m.set_pc(kProgram + 8);
  m.run(RunLimits{{}, 1});
  EXPECT_EQ(m.gpr(8), 0u) << "a write clears them";
}

}  // namespace
}  // namespace emutest

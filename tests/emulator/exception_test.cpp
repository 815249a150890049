// Exceptions delivered to the vector table of guest-vectors.elf, whose
// handlers log (vector, SRR0, SRR1, MSR, DAR, DSISR) and return with rfi.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/exception_entry.hpp"
#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kMe = 0x1000, kPr = 0x4000, kEe = 0x8000, kRi = 0x2, kIp = 0x40, kFp = 0x2000;
constexpr std::uint32_t kBranchToSelf = 0x48000000;

struct Entry {
  std::uint32_t vector, srr0, srr1, msr, dar, dsisr;
};

class VectorsTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const mpc555::Image> image() {
    static auto img = guest_image("guest-vectors.elf");
    return img;
  }
  explicit VectorsTest(MachineConfig config = {}) : m(image(), config) {}

  std::uint32_t scratch() const { return m.addr_of("scratch"); }
  std::uint32_t table() const { return m.addr_of("gInterruptVectorTable"); }

  // `words` at scratch, then `b .`; runs from scratch with `msr` until the
  // core reaches that branch.
  mpc555::StopInfo run_code(const std::vector<std::uint32_t>& words, std::uint32_t msr, std::uint32_t r4 = 0,
                            std::uint64_t budget = 10'000) {
    std::uint32_t a = scratch();
    for (std::uint32_t w : words) {
      m.write32(a, w);
      a += 4;
    }
    m.write32(a, kBranchToSelf);
    end_ = a;
    m.set_gpr(30, m.addr_of("log"));
    m.set_gpr(4, r4);
    m.set_msr(msr);
    m.set_pc(scratch());
    return m.run_until(end_, RunLimits{std::nullopt, budget});
  }
  std::vector<Entry> log() const {
    std::vector<Entry> out;
    for (std::uint32_t a = m.addr_of("log"); a < m.gpr(30); a += 24) {
      out.push_back(Entry{m.read32(a), m.read32(a + 4), m.read32(a + 8), m.read32(a + 12), m.read32(a + 16),
                          m.read32(a + 20)});
    }
    return out;
  }

  Machine m;
  std::uint32_t end_ = 0;
};

struct EntryCase {
  const char* name;
  std::vector<std::uint32_t> words;  // the first raises
  std::uint32_t msr;
  std::uint32_t r4;
  std::uint32_t vector;
  std::uint32_t srr0_index;  // SRR0 = scratch + 4 * this
  std::uint32_t cause;       // SRR1 bits 0-15
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryTest : public VectorsTest, public ::testing::WithParamInterface<EntryCase> {};

// Each kind: its vector, SRR0, SRR1 (cause over MSR bits 16-31) and the
// MSR its handler runs with; the handler's rfi comes back to the code.
TEST_P(EntryTest, EntersItsVectorWithSrr0Srr1AndTheEntryMsr) {
  const EntryCase& c = GetParam();
  const auto stop = run_code(c.words, c.msr, c.r4);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.vector, c.vector);
  EXPECT_EQ(e.srr0, scratch() + 4 * c.srr0_index);
  EXPECT_EQ(e.srr1, c.cause | c.msr);
  const std::uint32_t entry_msr = c.msr & (kIp | (c.vector == 0x200 ? 0 : kMe));
  EXPECT_EQ(e.msr, entry_msr);
  EXPECT_EQ(m.msr(), c.msr);  // rfi restored it from SRR1
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryTest,
    ::testing::Values(
        EntryCase{"trap", {0x7FE00008}, kMe | kRi, 0, 0x700, 0, 0x00020000},
        // On this core an illegal word goes to software emulation.
        EntryCase{"illegal", {0x00000000}, kMe | kRi | kIp, 0, 0x1000, 0, 0},
        EntryCase{"sc", {0x44000002}, kMe | kRi, 0, 0xC00, 1, 0},
        EntryCase{"mfmsr_in_user_mode", {0x7C6000A6}, kPr | kMe | kRi, 0, 0x700, 0, 0x00040000},
        EntryCase{"mtmsr_in_user_mode", {0x7C600124}, kPr | kMe | kRi, 0, 0x700, 0, 0x00040000},
        EntryCase{"mtspr_srr0_in_user_mode", {0x7C7A03A6}, kPr | kMe | kRi, 0, 0x700, 0, 0x00040000},
        EntryCase{"rfi_in_user_mode", {0x4C000064}, kPr | kMe | kRi, 0, 0x700, 0, 0x00040000},
        EntryCase{"unmapped_load", {0x60000000, 0x80640000}, kMe | kRi, 0x500000, 0x200, 1, 0},
        EntryCase{"unmapped_store", {0x90640000}, kMe | kRi | kFp, 0x500000, 0x200, 0, 0},
        EntryCase{"width_fault", {0x88640000}, kMe | kRi, 0x300000, 0x200, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A fetch where nothing answers: SRR0 the address fetched. The handler's
// step over it fetches from nothing again, so entries repeat until the
// bound, each taking its time.
TEST_F(VectorsTest, FetchFromNothingIsAMachineCheckAtThatAddress) {
  const auto stop = run_code({0x7C8903A6, 0x4E800420}, kMe | kRi, 0x500000, 100);  // mtctr r4; bctr; fits the log
  EXPECT_EQ(stop.reason, StopReason::InstructionLimit) << stop.message;
  const auto entries = log();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].vector, 0x200u);
  EXPECT_EQ(entries[0].srr0, 0x500000u);
  EXPECT_EQ(entries[0].msr, 0u) << "ME cleared on entry";
  EXPECT_EQ(entries[1].srr0, 0x500004u);
}

// Entry and rfi are notes for the trace (both formats write notes), at
// the time after the raising instruction and after the rfi.
TEST_F(VectorsTest, EntryAndRfiAreTraceNotes) {
  std::vector<std::pair<Picos, std::string>> notes;
  m.set_notice_handler([&notes](Picos t, std::string_view text) { notes.emplace_back(t, std::string(text)); });
  ASSERT_EQ(run_code({0x7FE00008}, kMe).reason, StopReason::Breakpoint);
  ASSERT_EQ(notes.size(), 2u);
  char entry[160];
  std::snprintf(entry, sizeof entry,
                "exception: program (trap), SRR0 0x%08X, vector 0x%08X, SRR1 0x00021000", scratch(),
                table() + 0x700);
  EXPECT_EQ(notes[0].second, entry);
  EXPECT_EQ(notes[0].first, 1 * kCycle20MHz);
  char back[80];
  std::snprintf(back, sizeof back, "rfi: to 0x%08X, MSR 0x00001000", scratch() + 4);
  EXPECT_EQ(notes[1].second, back);
  EXPECT_EQ(notes[1].first, (1 + 16) * kCycle20MHz);
}

// A reserved load off its alignment: DAR the address, DSISR the fields.
TEST_F(VectorsTest, AlignmentSetsDarAndDsisr) {
  constexpr std::uint32_t kLwarx = 0x7C602028;  // lwarx r3, 0, r4
  const std::uint32_t addr = scratch() + 0x82;
  const auto stop = run_code({kLwarx}, kMe | kRi, addr);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vector, 0x600u);
  EXPECT_EQ(entries[0].srr0, scratch());
  EXPECT_EQ(entries[0].dar, addr);
  EXPECT_EQ(entries[0].dsisr, mpc555::alignment_dsisr(kLwarx));
  EXPECT_EQ(entries[0].dsisr, 3u << 5);  // lwarx's opcode bits 21-25 and 29-30 are 0; rD 3, rA 0
}

// A machine check of a data access: DAR the address, and the load did not
// complete: its target (and an update form's rA) keep what they held, also
// where the register space refused the access yet handed the core a value.
TEST_F(VectorsTest, DataMachineCheckSetsDarAndLeavesTheLoadsRegisters) {
  constexpr std::uint32_t kLi3 = 0x38600077;  // li r3, 0x77
  struct Case {
    const char* name;
    std::uint32_t load;
    std::uint32_t r4;
    std::uint32_t dar;
  };
  const Case cases[] = {
      {"lwz r3, 0(r4), nothing there", 0x80640000, 0x500000, 0x500000},
      {"lbz r3, 0(r4), a 16-bit register", 0x88640000, 0x300000, 0x300000},
      {"lbzu r3, 2(r4), a 16-bit register", 0x8C640002, 0x300000, 0x300002},
      {"lbz r4, 0(r4), a 16-bit register", 0x88840000, 0x300000, 0x300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stop = run_code({kLi3, c.load}, kMe | kRi, c.r4);
    ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vector, 0x200u);
    EXPECT_EQ(entries[0].srr0, scratch() + 4);
    EXPECT_EQ(entries[0].dar, c.dar);
    EXPECT_EQ(m.gpr(4), c.r4);
    if (c.load >> 21 != 0x88840000u >> 21) {
      EXPECT_EQ(m.gpr(3), 0x77u);
    }
  }
}

// A bus error with MSR[ME] clear checkstops: the run ends as for any bus
// error, saying so.
TEST_F(VectorsTest, MachineCheckWithMeClearChecksStop) {
  const auto stop = run_code({0x80640000}, kRi, 0x500000);
  EXPECT_EQ(stop.reason, StopReason::BusFault);
  EXPECT_EQ(stop.exit_code(), 3);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "checkstop (MSR[ME] clear): bus error: read of 4 bytes at 0x00500000 (pc 0x%08X)", scratch());
  EXPECT_EQ(stop.message, expected);
  EXPECT_TRUE(log().empty());
}

// Slot 0x800 holds nothing in the image: the run ends as without a table,
// until the firmware writes a handler there.
TEST_F(VectorsTest, EmptySlotEndsTheRunUntilTheFirmwareWritesIt) {
  constexpr std::uint32_t kFadd = 0xFC00002A;  // fadd f0, f0, f0
  auto stop = run_code({kFadd}, kMe | kRi);
  EXPECT_EQ(stop.reason, StopReason::CpuException);
  EXPECT_EQ(stop.exit_code(), 5);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "unserved CPU exception: floating-point unavailable (MSR[FP] clear) at pc 0x%08X, vector 0x%08X empty",
                scratch(), m.addr_of("gInterruptVectorTable") + 0x800);
  EXPECT_EQ(stop.message, expected);

  m.reset();
  ASSERT_TRUE(m.call("install_fp_handler").returned());
  stop = run_code({kFadd}, kMe | kRi);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vector, 0x800u);
  EXPECT_EQ(entries[0].srr0, scratch());
}

// The raising instruction takes its time, so that a handler that raises
// again still moves time on.
TEST_F(VectorsTest, EveryEntryCountsItsRaisingInstruction) {
  const std::uint64_t before = m.instructions();
  const auto stop = run_code({0x7FE00008, 0x44000002}, kMe | kRi);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  ASSERT_EQ(log().size(), 2u);
  // trap, its handler (16 with the step over it), sc, its handler (14).
  EXPECT_EQ(m.instructions() - before, 1u + 16u + 1u + 14u);
}

// A breakpoint on a handler's first instruction (a served mfspr) stops
// before it is served; going on from there runs the handler.
TEST_F(VectorsTest, BreakpointOnTheVectorStopsBeforeTheHandler) {
  m.add_breakpoint(table() + 0x700);
  auto stop = run_code({0x7FE00008}, kMe);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(stop.pc, table() + 0x700);
  EXPECT_EQ(m.gpr(20), 0u) << "SRR0 not read yet";
  EXPECT_TRUE(log().empty());
  stop = m.run_until(end_, RunLimits{std::nullopt, 1000});
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(log().size(), 1u);
}

// MSR[SE]: a trace exception after each instruction, SRR0 the next one;
// the handler runs with SE clear and its rfi sets it again.
TEST_F(VectorsTest, SingleStepTracesEveryInstruction) {
  constexpr std::uint32_t kSe = 0x400;
  const std::uint64_t before = m.instructions();
  const auto stop = run_code({0x38600001, 0x38600002, 0x38600003}, kMe | kRi | kSe);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(m.instructions() - before, 3u * (1 + 14)) << "each instruction and its handler, counted once";
  const auto entries = log();
  ASSERT_EQ(entries.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].vector, 0xD00u);
    EXPECT_EQ(entries[i].srr0, scratch() + 4 * (i + 1));
    EXPECT_EQ(entries[i].srr1, kMe | kRi | kSe);
    EXPECT_EQ(entries[i].msr, kMe);
  }
  EXPECT_EQ(m.gpr(3), 3u);
}

// MSR[BE]: a trace exception after each branch only, SRR0 its target.
TEST_F(VectorsTest, BranchTraceTracesBranchesOnly) {
  constexpr std::uint32_t kBe = 0x200;
  const auto stop = run_code({0x38600001, 0x48000008, 0x38600002, 0x38600003}, kMe | kRi | kBe);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vector, 0xD00u);
  EXPECT_EQ(entries[0].srr0, scratch() + 12);
  EXPECT_EQ(entries[0].srr1, kMe | kRi | kBe);
  EXPECT_EQ(m.gpr(3), 3u);
}

// rfi: the MSR from SRR1 (less the bits the core lacks) and the pc from
// SRR0, the registers untouched.
TEST_F(VectorsTest, RfiReturnsToSrr0WithTheMsrFromSrr1) {
  const std::uint32_t target = scratch() + 0x40;
  m.write32(target, kBranchToSelf);
  const std::uint32_t srr1 = kEe | kPr | kMe | kRi | 0x00020000;  // TGPR too: never reaches the MSR
  const auto stop = run_code({0x3C600000 | (target >> 16), 0x60630000 | (target & 0xFFFF), 0x7C7A03A6,
                              0x3CA00000 | (srr1 >> 16), 0x60A50000 | (srr1 & 0xFFFF), 0x7CBB03A6,
                              0x38000007, 0x4C000064},
                             kMe);
  static_cast<void>(stop);
  EXPECT_EQ(m.pc(), target);
  EXPECT_EQ(m.msr(), srr1 & 0xFFFF);
  EXPECT_EQ(m.gpr(0), 7u);
  EXPECT_EQ(m.gpr(3), target);
}

struct MsrMoveCase {
  const char* name;
  unsigned spr;
  std::uint32_t before, after;
};
void PrintTo(const MsrMoveCase& c, std::ostream* os) { *os << c.name; }
class MsrMoveTest : public VectorsTest, public ::testing::WithParamInterface<MsrMoveCase> {};

TEST_P(MsrMoveTest, SetsOrClearsEeAndRi) {
  const MsrMoveCase& c = GetParam();
  const std::uint32_t mtspr = 0x7C0003A6 | ((c.spr & 0x1F) << 16) | ((c.spr >> 5) << 11);
  Recorder rec(m);
  const auto stop = run_code({mtspr}, c.before);
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(m.msr(), c.after);
  ASSERT_EQ(rec.at(c.spr).size(), 1u);  // traced as the other SPR writes
  EXPECT_EQ(rec.names.back(), c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, MsrMoveTest,
                         ::testing::Values(MsrMoveCase{"EIE", 80, kMe, kMe | kEe | kRi},
                                           MsrMoveCase{"EID", 81, kMe | kEe, kMe | kRi},
                                           MsrMoveCase{"NRI", 82, kMe | kEe | kRi, kMe}),
                         [](const auto& info) { return std::string(info.param.name); });

// SRR0, SRR1, DAR, DSISR and SPRG0-3 hold what is written, in snapshots too.
TEST_F(VectorsTest, ExceptionRegistersKeepTheirValuesAcrossSnapshots) {
  const unsigned sprs[] = {26, 27, 19, 18, 272, 273, 274, 275};
  std::vector<std::uint32_t> code;
  for (unsigned i = 0; i < 8; ++i) {
    code.push_back(0x38600000 | (0x100 + i));  // li r3, 0x100 + i
    code.push_back(0x7C6003A6 | ((sprs[i] & 0x1F) << 16) | ((sprs[i] >> 5) << 11));
  }
  ASSERT_EQ(run_code(code, kMe).reason, StopReason::Breakpoint);
  const auto snap = m.snapshot();
  std::vector<std::uint32_t> reads;
  for (unsigned i = 0; i < 8; ++i) {
    reads.push_back(0x7C6002A6 | ((sprs[i] & 0x1F) << 16) | ((sprs[i] >> 5) << 11));  // mfspr r3
    reads.push_back(0x94660004);                                                        // stwu r3, 4(r6)
  }
  m.reset();
  m.restore(*snap);
  const std::uint32_t out = m.addr_of("log") + 256;
  m.set_gpr(6, out - 4);
  ASSERT_EQ(run_code(reads, kMe).reason, StopReason::Breakpoint);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(m.read32(out + 4 * i), 0x100 + i) << "SPR " << sprs[i];
}

}  // namespace
}  // namespace emutest

namespace emutest {
namespace {

class DecrementerTest : public VectorsTest, public ::testing::WithParamInterface<bool> {
 protected:
  DecrementerTest() : VectorsTest(config()) {}
  static MachineConfig config() {
    MachineConfig c;
    c.skip_idle = GetParam();
    return c;
  }
  void load(const std::vector<std::uint32_t>& words) {
    std::uint32_t a = scratch();
    for (std::uint32_t w : words) {
      m.write32(a, w);
      a += 4;
    }
    m.write32(a, kBranchToSelf);
    end_ = a;
    m.set_gpr(30, m.addr_of("log"));
    m.set_msr(kMe | kRi);
    m.set_pc(scratch());
  }
};

constexpr std::uint32_t kMtDec = 0x7C7603A6;  // mtspr DEC, r3
constexpr std::uint32_t kMtEie = 0x7C1013A6;  // mtspr EIE, r0

// DEC = 1000 at 1 MHz passes from 0 to -1 1001 ticks after the write
// (at tick 0): the core is at the vector at exactly 1.001 ms, waiting in
// `b .` or not, and the handler's SRR0 is the instruction it interrupted.
TEST_P(DecrementerTest, InterruptAtTheExactCount) {
  load({0x38600000 | 1000, kMtDec, kMtEie});
  ASSERT_EQ(m.run(RunLimits{1001 * kUs - kCycle20MHz, std::nullopt}).reason, StopReason::TimeLimit);
  EXPECT_TRUE(log().empty()) << "one instruction before the pass, nothing taken";
  ASSERT_EQ(m.run(RunLimits{1001 * kUs + 10 * kCycle20MHz, std::nullopt}).reason, StopReason::TimeLimit);
  EXPECT_EQ(m.pc(), table() + 0x900 + 10 * 4) << "the handler ran from 1.001 ms on";
  ASSERT_EQ(m.run(RunLimits{2 * kMs, std::nullopt}).reason, StopReason::TimeLimit);
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);  // the next pass from 0 to -1 is 2^32 ticks on
  EXPECT_EQ(entries[0].vector, 0x900u);
  EXPECT_EQ(entries[0].srr0, end_);
  EXPECT_EQ(entries[0].srr1, kMe | kRi | kEe);
  EXPECT_EQ(entries[0].msr, kMe);
}

// A debugger's stop at the vector comes before the handler's first
// instruction, at the time of entry.
TEST_P(DecrementerTest, RunUntilTheVectorStopsAtEntry) {
  load({0x38600000 | 1000, kMtDec, kMtEie});
  const auto stop = m.run_until(table() + 0x900, RunLimits{10 * kMs, std::nullopt});
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(m.now(), 1001 * kUs);
  EXPECT_TRUE(log().empty());
}

// With MSR[EE] clear the request waits, and is taken right after EIE.
TEST_P(DecrementerTest, RequestKeptWhileEeIsClear) {
  load({0x38600000 | 10, kMtDec, 0x3CA00001, 0x7CA903A6, 0x42000000, kMtEie});  // bdnz . 65536 times
  ASSERT_EQ(m.run(RunLimits{10 * kMs, std::nullopt}).reason, StopReason::TimeLimit);
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vector, 0x900u);
  EXPECT_EQ(entries[0].srr0, end_);
}

constexpr std::uint32_t kSimask = 0x2FC014, kQdsciIl = 0x305004;
constexpr std::uint16_t kTe = 0x0008, kRe = 0x0004, kTie = 0x0080, kRie = 0x0020;

// SCI1 at 9615 Bd with SCC1R1 = `cr1` on SIU level 3, unmasked.
void sci1_interrupts(Machine& m, std::uint16_t cr1) {
  m.write16(kSci1, 65);
  m.write16(kSci1 + 2, cr1);
  m.write16(kQdsciIl, 3 << 8);
  m.write32(kSimask, 0x40000000u >> 6);  // LVL3
}

// The controller's request up (TIE with TDRE set) waits for MSR[EE] and is
// taken right after EIE; the handler masks it and returns.
TEST_P(DecrementerTest, ExternalInterruptTakenOnceEeIsSet) {
  sci1_interrupts(m, kTe | kTie);
  load({0x3C607FFF, kMtDec, kMtEie, 0x38600002});  // DEC far off: its reset request goes
  ASSERT_EQ(m.run(RunLimits{1 * kMs, std::nullopt}).reason, StopReason::TimeLimit);
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vector, 0x500u);
  EXPECT_EQ(entries[0].srr0, scratch() + 12);
  EXPECT_EQ(entries[0].srr1, kMe | kRi | kEe);
  EXPECT_EQ(m.gpr(3), 2u);
}

// A byte arriving while the core waits in `b .` with EE set: the receive
// interrupt is entered when its frame ends.
TEST_P(DecrementerTest, ReceiveInterruptEndsTheWaitAtTheFrameEnd) {
  sci1_interrupts(m, kTe | kRe | kRie);
  load({0x3C607FFF, kMtDec, kMtEie});
  const std::uint8_t byte = 'k';
  m.queue_rx(1, std::span(&byte, 1));
  const auto stop = m.run_until(table() + 0x500, RunLimits{20 * kMs, std::nullopt});
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  const Picos frame = 10 * 104'000'000;  // 10 bits at SCxBR 65, 20 MHz
  EXPECT_GE(m.now(), frame);
  EXPECT_LT(m.now(), frame + 2 * kCycle20MHz) << "the wait skipped or run up to the frame's end, no further";
  EXPECT_EQ(m.skipped_passes() > 0, GetParam());
}

// A decrementer due a second ahead while the core polls SC1SR for a byte
// that never comes: the poll is skipped (or run) up to the interrupt,
// which is entered at its exact time either way, and the poll goes on.
TEST(DecrementerPollTest, PollIsSkippedUpToTheInterruptNotPastIt) {
  constexpr std::uint32_t kLoop[] = {
      0x3D200030, 0x61295008,  // LOAD32(r9, SCI1)
      0xA0A90004,              // 1: lhz r5, 4(r9)   SC1SR
      0x70A50040,              // andi. r5, r5, RDRF
      0x4182FFF8,              // beq 1b
  };
  Picos entered[2] = {0, 0};
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "noskip");
    MachineConfig config;
    config.skip_idle = skip;
    config.sypcr_at_reset = 0xFFFFFF03;  // no watchdog: the loop services none
    Machine m(guest_image("guest-vectors.elf"), config);
    const std::uint32_t code = m.addr_of("scratch");
    const std::vector<std::uint32_t> words = {0x3C60000F, 0x60634240, kMtDec, kMtEie};  // DEC = 1,000,000
    std::uint32_t a = code;
    for (std::uint32_t w : words) m.write32(a, w), a += 4;
    for (std::uint32_t w : kLoop) m.write32(a, w), a += 4;
    m.set_gpr(30, m.addr_of("log"));
    m.set_msr(kMe | kRi);
    m.set_pc(code);
    const auto stop = m.run_until(m.addr_of("gInterruptVectorTable") + 0x900, RunLimits{3 * kMs * 1000, std::nullopt});
    ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
    entered[skip] = m.now();
    EXPECT_EQ(m.skipped_passes() > 0, skip);
    ASSERT_EQ(m.run(RunLimits{m.now() + kMs, std::nullopt}).reason, StopReason::TimeLimit);
    EXPECT_EQ(m.read32(m.addr_of("log")), 0x900u);
  }
  EXPECT_EQ(entered[0], entered[1]);
  EXPECT_GE(entered[0], 1'000'001 * kUs);
  EXPECT_LT(entered[0], 1'000'001 * kUs + 10 * kCycle20MHz);
}

INSTANTIATE_TEST_SUITE_P(Skipping, DecrementerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "skip" : "noskip"; });

}  // namespace
}  // namespace emutest

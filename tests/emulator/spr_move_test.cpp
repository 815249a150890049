// Moves of SRR0, SRR1, DAR, DSISR and SPRG0-3 stay in their block: a read
// gets the machine's value at the next instruction (or when the run ends
// after it), wherever that instruction lies and however the run stops
// around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/memory_map.hpp"
#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kMe = 0x1000, kPr = 0x4000;
constexpr std::uint32_t kBranchToSelf = 0x48000000;
constexpr unsigned kSrr0 = 26, kSrr1 = 27, kDar = 19, kSprg3 = 275;

constexpr std::uint32_t spr_field(unsigned spr) { return ((spr & 0x1F) << 16) | ((spr >> 5) << 11); }
constexpr std::uint32_t mfspr(unsigned rd, unsigned spr) { return 0x7C0002A6 | (rd << 21) | spr_field(spr); }
constexpr std::uint32_t mtspr(unsigned spr, unsigned rs) { return 0x7C0003A6 | (rs << 21) | spr_field(spr); }
constexpr std::uint32_t addi(unsigned rd, unsigned ra, std::int16_t v) {
  return (14u << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(v);
}
constexpr std::uint32_t add(unsigned rd, unsigned ra, unsigned rb) {
  return (31u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | (266u << 1);
}
constexpr std::uint32_t kNop = 0x60000000;

class SprMoveTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const mpc555::Image> image() {
    static auto img = guest_image("guest-vectors.elf");
    return img;
  }
  SprMoveTest() : m(image()) {
    m.set_spr(kSrr0, 0x1110);
    m.set_spr(kSrr1, 0x2220);
    m.set_spr(kDar, 0x3330);
    m.set_spr(kSprg3, 0x4440);
  }

  // `words` at `at`, then `b .`, the core there with `msr`.
  void load(std::uint32_t at, const std::vector<std::uint32_t>& words, std::uint32_t msr = kMe) {
    std::uint32_t a = at;
    for (std::uint32_t w : words) {
      m.write32(a, w);
      a += 4;
    }
    m.write32(a, kBranchToSelf);
    end_ = a;
    m.set_msr(msr);
    m.set_pc(at);
  }
  mpc555::StopInfo run_to_end() { return m.run_until(end_, RunLimits{std::nullopt, 10'000}); }

  Machine m;
  std::uint32_t end_ = 0;
};

// Reads of each register, one after the other and used at once.
const std::vector<std::uint32_t> kReads = {
    mfspr(3, kSrr0), addi(4, 3, 1), mfspr(5, kSrr1), mfspr(6, kDar), add(7, 5, 6), mfspr(8, kSprg3), addi(8, 8, 2),
};
void expect_read(const Machine& m) {
  EXPECT_EQ(m.gpr(3), 0x1110u);
  EXPECT_EQ(m.gpr(4), 0x1111u);
  EXPECT_EQ(m.gpr(5), 0x2220u);
  EXPECT_EQ(m.gpr(6), 0x3330u);
  EXPECT_EQ(m.gpr(7), 0x5550u);
  EXPECT_EQ(m.gpr(8), 0x4442u);
}

TEST_F(SprMoveTest, ReadsGetTheMachinesValues) {
  load(m.addr_of("scratch"), kReads);
  ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  expect_read(m);
}

// The instruction after the read on the next page, in a block of its own
// that may have been translated before the read was there; run through,
// and in single steps, whose stop comes at that block's start.
TEST_F(SprMoveTest, ReadAtAPageEndCompletesOnTheNextPage) {
  const std::uint32_t page_end = mpc555::map::kSramEnd - mpc555::map::kPageSize;
  load(page_end, {addi(4, 3, 1)});  // the next page's code runs first, alone
  ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  m.write32(page_end - 4, mfspr(3, kSrr0));
  for (const bool steps : {false, true}) {
    SCOPED_TRACE(steps ? "single steps" : "run through");
    m.set_gpr(3, 0);
    m.set_pc(page_end - 4);
    if (steps) {
      ASSERT_EQ(m.run(RunLimits{std::nullopt, 1}).reason, StopReason::InstructionLimit);
      EXPECT_EQ(m.pc(), page_end);
      EXPECT_EQ(m.gpr(3), 0x1110u);
    }
    ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
    EXPECT_EQ(m.gpr(3), 0x1110u);
    EXPECT_EQ(m.gpr(4), 0x1111u);
  }
}

// A stop before the read leaves rD as it was; one after it (a breakpoint
// on the next instruction, single steps) finds the value there.
TEST_F(SprMoveTest, StopsAroundTheReadSeeItDoneOrNotDone) {
  const std::uint32_t at = m.addr_of("scratch");
  std::vector<std::uint32_t> code{kNop};  // a breakpoint where a run starts is gone over
  code.insert(code.end(), kReads.begin(), kReads.end());
  const std::uint32_t read = at + 4;
  for (std::uint32_t bp : {read, read + 4}) {
    SCOPED_TRACE(bp - read);
    load(at, code);
    m.set_gpr(3, 7);
    m.add_breakpoint(bp);
    ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
    ASSERT_EQ(m.pc(), bp);
    EXPECT_EQ(m.gpr(3), bp == read ? 7u : 0x1110u);
    m.remove_breakpoint(bp);
    ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
    expect_read(m);
  }
  load(at, code);
  for (int i = 0; m.pc() != end_ && i < 20; ++i) {
    ASSERT_EQ(m.run(RunLimits{std::nullopt, 1}).reason, StopReason::InstructionLimit);
    if (m.pc() == read + 4) {
      EXPECT_EQ(m.gpr(3), 0x1110u);
    }
  }
  expect_read(m);
}

// Code the host writes after the place ran before: the read found there
// completes all the same.
TEST_F(SprMoveTest, ReadWrittenWhereCodeRanBefore) {
  const std::uint32_t at = m.addr_of("scratch");
  load(at, {kNop, kNop, addi(4, 3, 1)});
  ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  m.write32(at + 4, mfspr(3, kSrr0));
  m.set_pc(at);
  ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  EXPECT_EQ(m.gpr(4), 0x1111u);
}

// Writes are traced once each, stops before them included, and a read
// back gets what was written.
TEST_F(SprMoveTest, WritesAreTracedOnceAndReadBack) {
  const std::uint32_t at = m.addr_of("scratch");
  load(at, {addi(3, 0, 0x55), mtspr(kSrr0, 3), mtspr(kSprg3, 3), mfspr(4, kSrr0), mfspr(5, kSprg3)});
  Recorder rec(m);
  m.add_breakpoint(at + 4);
  m.add_breakpoint(at + 8);
  for (int stop = 0; stop < 3; ++stop) ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  ASSERT_EQ(m.pc(), end_);
  ASSERT_EQ(rec.at(kSrr0).size(), 1u);
  ASSERT_EQ(rec.at(kSprg3).size(), 1u);
  EXPECT_EQ(rec.at(kSrr0)[0].value, 0x55u);
  EXPECT_EQ(m.gpr(4), 0x55u);
  EXPECT_EQ(m.gpr(5), 0x55u);
  EXPECT_EQ(m.spr(kSrr0), 0x55u);
}

// With nobody watching the bus the library writes them on its own: the
// debugger and snapshots still see each value, and once a recorder
// watches, the same code's writes are traced.
TEST_F(SprMoveTest, UnwatchedWritesReachDebuggerSnapshotsAndLaterTraces) {
  const std::uint32_t at = m.addr_of("scratch");
  load(at, {addi(3, 0, 0x66), mtspr(kSrr0, 3), mtspr(kSrr1, 3), mtspr(kDar, 3), mtspr(kSprg3, 3)});
  ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  for (unsigned spr : {kSrr0, kSrr1, kDar, kSprg3}) EXPECT_EQ(m.spr(spr), 0x66u) << spr;
  const auto after_writes = m.snapshot();
  m.set_spr(kSrr0, 0x1);
  m.restore(*after_writes);
  EXPECT_EQ(m.spr(kSrr0), 0x66u);
  EXPECT_EQ(m.spr(kSprg3), 0x66u);

  Recorder rec(m);
  m.set_gpr(3, 0x77);
  m.set_pc(at + 4);
  ASSERT_EQ(run_to_end().reason, StopReason::Breakpoint);
  ASSERT_EQ(rec.at(kSrr0).size(), 1u);
  EXPECT_EQ(rec.at(kSrr0)[0].value, 0x77u);
  EXPECT_EQ(m.spr(kSrr1), 0x77u);
}

// In user mode a move of these registers is the privileged program
// exception: the handler's log shows it at the move, rD untouched, and a
// write (which the library runs itself while nobody watches) leaves the
// register to the entry.
TEST_F(SprMoveTest, UserModeMoveIsPrivileged) {
  const std::uint32_t at = m.addr_of("scratch");
  for (const std::uint32_t move : {mfspr(3, kSrr0), mtspr(kSprg3, 3)}) {
    SCOPED_TRACE(move);
    m.set_gpr(30, m.addr_of("log"));
    load(at, {move, addi(4, 3, 1)}, kMe | kPr);
    m.set_gpr(3, 7);
    run_to_end();
    ASSERT_GT(m.gpr(30), m.addr_of("log"));
    EXPECT_EQ(m.read32(m.addr_of("log")), 0x700u);
    EXPECT_EQ(m.read32(m.addr_of("log") + 4), at);
    EXPECT_EQ(m.gpr(3), 7u);
    EXPECT_EQ(m.spr(kSprg3), 0x4440u);
  }
}

}  // namespace
}  // namespace emutest

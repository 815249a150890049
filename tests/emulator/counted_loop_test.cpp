// Counted loops (`bdnz` over register-only work) that the machine hands to
// its second core must end exactly as if the main core had run every
// pass: registers, pc, instruction count and time, at any bound. The
// reference machine runs the same code in slices too short to hand over.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/ppc_decode.hpp"
#include "guest.hpp"

namespace {

using namespace emutest;
using mpc555::RunLimits;
using mpc555::StopInfo;

constexpr std::uint32_t kLoop = 0x3FC000;  // free SRAM of guest-lib
constexpr std::uint32_t kBdnzSelf = 0x42000000;  // bdnz . (add the displacement)
constexpr std::uint32_t kSlice = 1'000;          // instructions: far too few to hand a loop over
constexpr std::uint32_t kWatchdogOff = 0xFFFFFF00;

struct LoopCase {
  const char* name;
  std::vector<std::uint32_t> body;  // before the bdnz
  std::uint32_t ctr;                // 0: 2^32 passes
  std::optional<std::uint64_t> max_instructions;  // else to the loop's end
  bool handed_over = true;  // false: too short to be worth it
};

// add/xor/rlwinm/subf, as a compute kernel would.
const std::vector<std::uint32_t> kArith = {0x7C632214, 0x7C662A78, 0x54C72834, 0x7C871850};
// Multiply, high multiply, divide, shifts, count, sign extension, nand, addis.
const std::vector<std::uint32_t> kMulDiv = {0x7D2329D6, 0x7D492016, 0x7D6A33D6, 0x7C6C5830, 0x7D2D6430,
                                            0x7DAE0034, 0x7DCF0774, 0x7C637BB8, 0x3C630001};
// CR logic, CR field move, CR to and from a GPR.
const std::vector<std::uint32_t> kCrWork = {0x4C453182, 0x4D800000, 0x7D000026, 0x7C60F120, 0x38630001};
// Carries, overflow with CR0, shifts with CA: XER's SO, OV and CA go to
// the second core and come back.
const std::vector<std::uint32_t> kCarries = {0x7C632014, 0x7CA53114, 0x7CE74615, 0x7D232816,
                                             0x7D4523D6, 0x7CEB1E70, 0x7D6C0034};
// A compare and a record form: both copy SO into CR.
const std::vector<std::uint32_t> kCompare = {0x7C832000, 0x7C642A79, 0x38630001};

class CountedLoopTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  static std::shared_ptr<const mpc555::Image> lib() {
    static auto image = guest_image("guest-lib.elf");
    return image;
  }
  static MachineConfig config(std::uint32_t sypcr = kWatchdogOff) {
    MachineConfig c;
    c.sypcr_at_reset = sypcr;
    return c;
  }

  // The body and its bdnz at kLoop, then the registers the body works on.
  static std::uint32_t load(Machine& m, const std::vector<std::uint32_t>& body, std::uint32_t ctr) {
    std::uint32_t a = kLoop;
    for (std::uint32_t w : body) {
      m.write32(a, w);
      a += 4;
    }
    m.write32(a, kBdnzSelf | ((kLoop - a) & 0xFFFC));
    for (unsigned r = 0; r < 32; ++r) m.set_gpr(r, 0x01234567u * (r + 1));
    m.set_ctr(ctr);
    m.set_cr(0x20000000);
    m.set_xer(0);
    m.set_pc(kLoop);
    return a + 4;
  }

  // Up to `exit` (the instruction after the loop) or `max` instructions.
  static StopInfo run_free(Machine& m, std::uint32_t exit, std::optional<std::uint64_t> max) {
    return m.run_until(exit, RunLimits{{}, max});
  }
  static StopInfo run_in_slices(Machine& m, std::uint32_t exit, std::optional<std::uint64_t> max) {
    const std::uint64_t start = m.instructions();
    for (;;) {
      std::uint64_t slice = kSlice;
      if (max) slice = std::min<std::uint64_t>(slice, start + *max - m.instructions());
      const StopInfo s = m.run_until(exit, RunLimits{{}, slice});
      if (s.reason != StopReason::InstructionLimit || (max && m.instructions() - start >= *max)) return s;
    }
  }

  static void expect_same(const Machine& a, const Machine& b) {
    for (unsigned r = 0; r < 32; ++r) EXPECT_EQ(a.gpr(r), b.gpr(r)) << "r" << r;
    EXPECT_EQ(a.cr(), b.cr());
    EXPECT_EQ(a.xer(), b.xer());
    EXPECT_EQ(a.ctr(), b.ctr());
    EXPECT_EQ(a.pc(), b.pc());
    EXPECT_EQ(a.instructions(), b.instructions());
    EXPECT_EQ(a.now(), b.now());
  }

  Machine fast{lib(), config()};
  Machine slow{lib(), config()};
};

TEST_P(CountedLoopTest, EndsAsIfEveryPassHadRunOnTheMainCore) {
  const LoopCase& c = GetParam();
  const std::uint32_t exit = load(fast, c.body, c.ctr);
  load(slow, c.body, c.ctr);
  const StopInfo f = run_free(fast, exit, c.max_instructions);
  const StopInfo s = run_in_slices(slow, exit, c.max_instructions);
  EXPECT_EQ(f.reason, s.reason) << f.message << " / " << s.message;
  EXPECT_EQ(f.pc, s.pc);
  expect_same(fast, slow);
  if (c.handed_over) {
    EXPECT_GT(fast.handed_over_passes(), 0u) << "the loop never left the main core";
  } else {
    EXPECT_EQ(fast.handed_over_passes(), 0u);
  }
  EXPECT_EQ(slow.handed_over_passes(), 0u) << "the reference handed a loop over";
}

INSTANTIATE_TEST_SUITE_P(
    Loops, CountedLoopTest,
    ::testing::Values(LoopCase{"arith_to_its_end", kArith, 300'000, {}},
                      LoopCase{"mul_div_to_its_end", kMulDiv, 200'000, {}},
                      LoopCase{"cr_work_to_its_end", kCrWork, 250'000, {}},
                      LoopCase{"bdnz_alone", {}, 1'500'000, {}},
                      // Bounds that fall inside a pass: the exact stop comes after the hand-over.
                      LoopCase{"arith_bound_mid_pass", kArith, 300'000, 1'234'567},
                      LoopCase{"mul_div_bound_mid_pass", kMulDiv, 200'000, 777'779},
                      // From CTR 0 the bdnz wraps: 2^32 passes, cut by the bound.
                      LoopCase{"from_ctr_zero", kArith, 0, 2'000'003},
                      LoopCase{"carries_bound_mid_pass", kCarries, 200'000, 777'779},
                      LoopCase{"compare_to_its_end", kCompare, 200'000, {}},
                      LoopCase{"short_stays", kArith, 15'000, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The watchdog expires inside the loop: the run ends at the same count,
// time and pc as when every pass ran on the main core.
TEST_F(CountedLoopTest, WatchdogExpiryInsideTheLoopEndsTheRunAtTheSameInstruction) {
  constexpr std::uint32_t kShortWatchdog = 0x01000005;  // SWTC 256, SWP: 256 * 2048 clocks, SWE
  Machine wf{lib(), config(kShortWatchdog)}, ws{lib(), config(kShortWatchdog)};
  const std::uint32_t exit = load(wf, kArith, 0);
  load(ws, kArith, 0);
  const StopInfo f = run_free(wf, exit, {});
  const StopInfo s = run_in_slices(ws, exit, {});
  ASSERT_EQ(f.reason, StopReason::WatchdogTimeout) << f.message;
  EXPECT_EQ(s.reason, StopReason::WatchdogTimeout) << s.message;
  EXPECT_EQ(f.pc, s.pc);
  expect_same(wf, ws);
  EXPECT_GT(wf.handed_over_passes(), 0u);
}

// Code changed at the same address is judged again: the second loop's
// result is its own, not the first one's.
TEST_F(CountedLoopTest, NewCodeAtTheSameAddressRunsAsWritten) {
  for (Machine* m : {&fast, &slow}) {
    const std::uint32_t exit = load(*m, kArith, 300'000);
    m == &fast ? run_free(*m, exit, {}) : run_in_slices(*m, exit, {});
  }
  std::vector<std::uint32_t> other = kArith;
  other[1] = 0x7C632214;  // add r3,r3,r4 where the xor stood
  for (Machine* m : {&fast, &slow}) {
    const std::uint32_t exit = load(*m, other, 300'000);
    const StopInfo s = m == &fast ? run_free(*m, exit, {}) : run_in_slices(*m, exit, {});
    EXPECT_EQ(s.reason, StopReason::Breakpoint) << s.message;
  }
  expect_same(fast, slow);
  EXPECT_GT(fast.handed_over_passes(), 300'000u) << "both loops were handed over";
}

// A breakpoint on the loop's first instruction, run from, is gone over
// once and then stops the next pass: the loop is not handed over past it.
TEST_F(CountedLoopTest, BreakpointAtTheLoopStartStopsTheNextPass) {
  std::uint32_t exit = load(fast, kArith, 300'000);
  run_free(fast, exit, {});
  ASSERT_GT(fast.handed_over_passes(), 0u);
  exit = load(fast, kArith, 300'000);
  fast.add_breakpoint(kLoop);
  const std::uint64_t start = fast.instructions();
  for (std::uint64_t pass = 1; pass <= 3; ++pass) {
    const StopInfo s = fast.run_until(exit, RunLimits{{}, 10'000'000});
    EXPECT_EQ(s.reason, StopReason::Breakpoint) << s.message;
    EXPECT_EQ(s.pc, kLoop);
    EXPECT_EQ(fast.instructions() - start, 5 * pass) << "one pass per run";
  }
}

// What may be handed over: integer and CR work, never a load, store, SPR
// move (CTR and XER among them), branch, trap, FP or context change; and
// only the plain bdnz form.
TEST(CountedLoopDecode, OnlyRegisterWorkAndThePlainBdnzQualify) {
  struct Word {
    const char* what;
    std::uint32_t word;
    bool register_only;
  };
  const Word words[] = {
      {"add", 0x7C632214, true},     {"addo.", 0x7CE74615, true},  {"rlwinm", 0x54C72834, true},
      {"mfcr", 0x7D000026, true},    {"cmpw", 0x7C832000, true},   {"crxor", 0x4C453182, true},
      {"andi.", 0x70630001, true},   {"lwz", 0x80630000, false},   {"stw", 0x90630000, false},
      {"mtctr", 0x7C6903A6, false},  {"mfctr", 0x7C6902A6, false}, {"mflr", 0x7C0802A6, false},
      {"mtxer", 0x7C6103A6, false},  {"mftb", 0x7C6C42E6, false},  {"bl", 0x48000001, false},
      {"sc", 0x44000002, false},     {"twi", 0x0C030000, false},   {"fadd", 0xFC21102A, false},
      {"isync", 0x4C00012C, false},  {"mtmsr", 0x7C600124, false}, {"dcbz", 0x7C001FEC, false},
      {"sync", 0x7C0004AC, false},
  };
  for (const Word& w : words) EXPECT_EQ(mpc555::ppc::register_only(w.word), w.register_only) << w.what;

  struct Branch {
    const char* what;
    std::uint32_t word;
    std::optional<std::int32_t> displacement;
  };
  const Branch branches[] = {
      {"bdnz .-16", 0x4200FFF0, -16}, {"bdnz+ .-16", 0x4220FFF0, -16}, {"bdnz .", 0x42000000, 0},
      {"bdz", 0x4240FFF0, {}},        {"bdnzt", 0x4100FFF0, {}},       {"bdnzl", 0x4200FFF1, {}},
      {"bdnza", 0x4200FFF2, {}},      {"beq", 0x4182FFF0, {}},
  };
  for (const Branch& b : branches) EXPECT_EQ(mpc555::ppc::bdnz_displacement(b.word), b.displacement) << b.what;
}

}  // namespace

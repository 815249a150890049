// Waits in RAM with MSR[EE] set: a flag loop on a RAM word that the
// decrementer's handler sets (guest-vectors.elf logs each entry there), and
// `b .`. With idle skipping the wait is skipped up to the interrupt, never
// past it: the core enters the vector at the same count, the flag ends the
// loop at the same time, and the registers end the same as without.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kMe = 0x1000, kRi = 0x2;
constexpr std::uint32_t kMtDec = 0x7C7603A6;  // mtspr DEC, r3
constexpr std::uint32_t kMtEie = 0x7C1013A6;  // mtspr EIE, r0
constexpr std::uint32_t kBranchToSelf = 0x48000000;

struct Ended {
  Picos entered = 0;  // at the vector
  Picos done = 0;     // at the end of the code
  std::uint64_t instructions = 0;
  std::uint32_t srr0 = 0;
  std::vector<std::uint32_t> gprs;
  std::uint64_t skipped = 0;
};

// DEC = `dec` (1 MHz), EE on, then `wait`, then `b .`; run to the vector,
// then to the final `b .`.
Ended run_wait(bool skip, std::uint32_t dec, const std::vector<std::uint32_t>& wait) {
  MachineConfig config;
  config.skip_idle = skip;
  config.sypcr_at_reset = 0xFFFFFF03;  // no watchdog: the wait services none
  Machine m(guest_image("guest-vectors.elf"), config);
  std::vector<std::uint32_t> code = {0x3C600000 | (dec >> 16), 0x60630000 | (dec & 0xFFFF), kMtDec,
                                     0x7FDFF378,  // mr r31, r30: the log's first word is the flag
                                     kMtEie};
  code.insert(code.end(), wait.begin(), wait.end());
  std::uint32_t a = m.addr_of("scratch");
  for (std::uint32_t w : code) m.write32(a, w), a += 4;
  m.write32(a, kBranchToSelf);
  m.set_gpr(30, m.addr_of("log"));
  m.set_msr(kMe | kRi);
  m.set_pc(m.addr_of("scratch"));
  Ended e;
  auto stop = m.run_until(m.addr_of("gInterruptVectorTable") + 0x900, RunLimits{3'000 * kMs, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  e.entered = m.now();
  stop = m.run_until(a, RunLimits{m.now() + kMs, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  e.done = m.now();
  e.instructions = m.instructions();
  e.srr0 = m.read32(m.addr_of("log") + 4);
  for (unsigned r = 0; r < 32; ++r) e.gprs.push_back(m.gpr(r));
  e.skipped = m.skipped_passes();
  return e;
}

struct WaitCase {
  const char* name;
  std::vector<std::uint32_t> wait;
  bool skipped;  // with skipping, passes are accounted without running
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
class ReadLoopTest : public ::testing::TestWithParam<WaitCase> {};

// DEC = 1,000,000: the interrupt a second on, entered at 1,000,001 us.
TEST_P(ReadLoopTest, SkippedUpToTheInterruptAndEndsAsWithout) {
  const WaitCase& c = GetParam();
  const Ended run = run_wait(false, 1'000'000, c.wait);
  const Ended skip = run_wait(true, 1'000'000, c.wait);
  EXPECT_GE(run.entered, 1'000'001 * kUs);
  EXPECT_LT(run.entered, 1'000'001 * kUs + 10 * kCycle20MHz);
  EXPECT_EQ(skip.entered, run.entered);
  EXPECT_EQ(skip.done, run.done);
  EXPECT_EQ(skip.instructions, run.instructions);
  EXPECT_EQ(skip.srr0, run.srr0);
  EXPECT_EQ(skip.gprs, run.gprs);
  EXPECT_EQ(run.skipped, 0u);
  EXPECT_EQ(skip.skipped > 0, c.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReadLoopTest,
    ::testing::Values(
        // 1: lwz r3, 0(r31); cmpwi r3, 0; beq 1b
        WaitCase{"flag_loop", {0x807F0000, 0x2C030000, 0x4182FFF8}, true},
        // 1: lwz r3, 0(r31); rlwinm r4, r3, 0, 20, 31; cmplwi r4, 0x900; bne 1b
        WaitCase{"masked_flag", {0x807F0000, 0x5464053E, 0x28040900, 0x4082FFF4}, true},
        // the flag loop behind a counter that never repeats a pass: it is run
        // (addi r5, r5, 1 in the loop)
        WaitCase{"counting_loop", {0x807F0000, 0x38A50001, 0x2C030000, 0x4182FFF4}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A loop that stores (to the stack, say) is no wait: it runs as it is.
TEST(ReadLoopStoreTest, LoopThatStoresIsRun) {
  const std::vector<std::uint32_t> wait = {0x90BF0100, 0x807F0000, 0x2C030000, 0x4182FFF4};  // stw r5, 256(r31)
  const Ended run = run_wait(false, 100'000, wait);
  const Ended skip = run_wait(true, 100'000, wait);
  EXPECT_EQ(skip.entered, run.entered);
  EXPECT_EQ(skip.instructions, run.instructions);
  EXPECT_EQ(skip.skipped, 0u);
}

}  // namespace
}  // namespace emutest

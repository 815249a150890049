// The software watchdog through real stores: the service sequence,
// write-once SYPCR, expiry as a stop or as a chip reset.
#include "guest.hpp"
#include "models/watchdog.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;
using mpc555::Watchdog;

constexpr std::uint32_t kShort = 0x00100005;  // SWTC 16 x 2048 clocks, SWE, SWP: 1.6384 ms at 20 MHz
constexpr Picos kShortCount = 16 * 2048 * kCycle20MHz;

class WatchdogTest : public LibTest {
 protected:
  WatchdogTest() : LibTest(config()) {}
  static MachineConfig config() {
    MachineConfig c;
    c.sypcr_at_reset = kShort;
    return c;
  }
  void store(std::uint16_t v) { ASSERT_TRUE(call("wr16", {kSwsr, v}).returned()); }
};

struct ServiceCase {
  const char* name;
  std::vector<std::uint16_t> writes;
  bool reloads;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class ServiceTest : public WatchdogTest, public ::testing::WithParamInterface<ServiceCase> {};

// 0x556C then 0xAA39, nothing else to SWSR in between, reloads the count.
TEST_P(ServiceTest, ReloadsOnlyOnTheExactPair) {
  const Picos before = m.board().watchdog().expiry();
  ASSERT_EQ(before, kShortCount);
  for (std::uint16_t v : GetParam().writes) store(v);
  const Picos after = m.board().watchdog().expiry();
  if (GetParam().reloads) {
    EXPECT_GT(after, before);
    EXPECT_EQ(after - kShortCount, m.now() - 2 * kCycle20MHz) << "count from the 0xAA39 store";
  } else {
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceTest,
                         ::testing::Values(ServiceCase{"pair", {0x556C, 0xAA39}, true},
                                           ServiceCase{"second_alone", {0xAA39}, false},
                                           ServiceCase{"reversed", {0xAA39, 0x556C}, false},
                                           ServiceCase{"other_between", {0x556C, 0x1234, 0xAA39}, false},
                                           ServiceCase{"first_twice", {0x556C, 0x556C, 0xAA39}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, SypcrTakesOneWriteAfterReset) {
  std::vector<std::string> notices;
  m.set_notice_handler([&](Picos, std::string_view text) { notices.emplace_back(text); });
  EXPECT_EQ(value("rd32", {kSypcr}), kShort);
  ASSERT_TRUE(call("wr32", {kSypcr, 0x0000FF88}).returned());  // watchdog off, as the bring-up writes it
  EXPECT_EQ(value("rd32", {kSypcr}), 0x0000FF88u);
  ASSERT_TRUE(call("wr32", {kSypcr, kShort}).returned());
  EXPECT_EQ(value("rd32", {kSypcr}), 0x0000FF88u);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(m.board().watchdog().expiry(), mpc555::kNever);
}

TEST_F(WatchdogTest, ExpiryStopsTheRunWithExitCode4) {
  m.set_pc(sym("spin"));
  const auto stop = m.run();
  EXPECT_EQ(stop.reason, StopReason::WatchdogTimeout);
  EXPECT_EQ(stop.exit_code(), 4);
  EXPECT_EQ(m.now(), kShortCount);
  EXPECT_EQ(stop.pc, sym("spin"));
}

// Serviced for longer than one count, then left alone: the count runs out
// one full count after the last service, to the clock.
TEST_F(WatchdogTest, ExpiryComesOneCountAfterTheLastService) {
  constexpr std::uint32_t kLoop = 0x3FC000;
  constexpr std::uint32_t kPasses = 20'000;  // 3 clocks each: longer than the count
  m.write32(kLoop, 0xB0830000);              // sth r4,0(r3): 0x556C
  m.write32(kLoop + 4, 0xB0A30000);          // sth r5,0(r3): 0xAA39
  m.write32(kLoop + 8, 0x4200FFF8);          // bdnz kLoop
  m.write32(kLoop + 12, 0x48000000);         // b .
  m.set_gpr(3, kSwsr);
  m.set_gpr(4, 0x556C);
  m.set_gpr(5, 0xAA39);
  m.set_ctr(kPasses);
  m.set_pc(kLoop);
  const Picos t0 = m.now();
  const auto stop = m.run(RunLimits{t0 + 10 * kShortCount, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::WatchdogTimeout);
  const Picos last_service = t0 + (3 * (kPasses - 1) + 1) * kCycle20MHz;
  EXPECT_EQ(m.now(), last_service + kShortCount);
  EXPECT_EQ(m.board().watchdog().services(), kPasses);
}

// --watchdog reset: each expiry resets the chip and the core starts again.
TEST(WatchdogReset, ExpiryResetsTheChipAndRunsOn) {
  const auto image = guest_image("guest-lib.elf");
  MachineConfig config;
  config.sypcr_at_reset = kShort;
  config.watchdog_resets = true;
  config.start_pc = image->find("wait_noservice")->addr;
  Machine m(image, config);
  std::vector<Picos> resets;
  m.set_notice_handler([&](Picos t, std::string_view text) {
    if (text.find("chip reset") != std::string_view::npos) resets.push_back(t);
  });
  const std::uint32_t scratch = m.addr_of("scratch");
  m.write32(scratch, 0x12345678);
  const auto stop = m.run(RunLimits{5 * kShortCount + kMs / 2, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::TimeLimit);
  ASSERT_EQ(resets.size(), 5u);
  for (std::size_t i = 0; i < resets.size(); ++i) EXPECT_EQ(resets[i], (i + 1) * kShortCount);
  EXPECT_EQ(m.read32(scratch), 0x12345678u) << "a reset keeps the SRAM";
}

}  // namespace
}  // namespace emutest

// Software watchdog: the service pair, the count and its expiry on the
// system clock, the write-once SYPCR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "models/clock.hpp"
#include "models/watchdog.hpp"

namespace mpc555 {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr Picos kCycle = 50'000;  // 20 MHz
// SWTC 1000, SWE, no prescaler: 1000 clocks = 50 us.
constexpr std::uint32_t kSypcr1000 = (1000u << 16) | Watchdog::kSwe;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    dog.set_notice_handler([this](Picos, std::string_view text) { notices.emplace_back(text); });
    clock.set_change_handler([this](Picos now, std::uint64_t old_hz) { dog.clock_changed(now, old_hz); });
  }
  void sypcr(std::uint32_t v, Picos t) { ASSERT_EQ(dog.write(Watchdog::kSypcr, 4, v, t), Access::Ok); }
  void swsr(std::uint16_t v, Picos t) { ASSERT_EQ(dog.write(Watchdog::kSwsr, 2, v, t), Access::Ok); }
  void service(Picos t) {
    swsr(0x556C, t);
    swsr(0xAA39, t);
  }

  Clock clock;
  Watchdog dog{clock};
  std::vector<std::string> notices;
};

TEST_F(WatchdogTest, CountsFromResetWithTheResetConfiguration) {
  EXPECT_EQ(dog.sypcr(), 0xFFFFFF07u);
  // SWTC 0xFFFF with the /2048 prescaler at 20 MHz: 6.7108 s.
  EXPECT_EQ(dog.expiry(), 0xFFFFULL * 2048 * kCycle);
  EXPECT_EQ(dog.next_event(), dog.expiry());

  Watchdog preset(clock, 0x00100004);  // SWTC 16, SWE (as --sypcr sets it)
  EXPECT_EQ(preset.expiry(), 16 * kCycle);
  preset.reset(7 * kUs);
  EXPECT_EQ(preset.expiry(), 7 * kUs + 16 * kCycle) << "counting starts at the reset";
}

struct ServiceCase {
  const char* name;
  std::vector<std::uint16_t> writes;
  std::uint64_t services;
};

class WatchdogService : public WatchdogTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(WatchdogService, OnlyTheUnbrokenPairServices) {
  sypcr(kSypcr1000, 0);
  Picos t = 30 * kUs;
  for (std::uint16_t w : GetParam().writes) swsr(w, t);
  EXPECT_EQ(dog.services(), GetParam().services);
  EXPECT_EQ(dog.expiry(), GetParam().services ? t + 50 * kUs : 50 * kUs);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WatchdogService,
    ::testing::Values(ServiceCase{"pair", {0x556C, 0xAA39}, 1},
                      ServiceCase{"second_alone", {0xAA39}, 0},
                      ServiceCase{"reversed", {0xAA39, 0x556C}, 0},
                      ServiceCase{"value_between", {0x556C, 0x1234, 0xAA39}, 0},
                      ServiceCase{"zero_between", {0x556C, 0x0000, 0xAA39}, 0},
                      ServiceCase{"first_restarts", {0x556C, 0x556C, 0xAA39}, 1},
                      ServiceCase{"restart_after_break", {0x556C, 0x0001, 0x556C, 0xAA39}, 1},
                      ServiceCase{"second_twice", {0x556C, 0xAA39, 0xAA39}, 1},
                      ServiceCase{"two_pairs", {0x556C, 0xAA39, 0x556C, 0xAA39}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, ServiceReloadsTheCount) {
  sypcr(kSypcr1000, 0);
  EXPECT_EQ(dog.expiry(), 50 * kUs);
  service(40 * kUs);
  EXPECT_EQ(dog.expiry(), 90 * kUs);
  dog.advance(90 * kUs - 1);
  EXPECT_FALSE(dog.expired(90 * kUs - 1));
  EXPECT_TRUE(dog.expired(90 * kUs));
}

TEST_F(WatchdogTest, RestoreBringsBackTheCount) {
  sypcr(kSypcr1000, 0);
  const Watchdog::State saved = dog.state();
  service(40 * kUs);
  ASSERT_EQ(dog.expiry(), 90 * kUs);
  dog.restore(saved);
  EXPECT_EQ(dog.expiry(), 50 * kUs);
  dog.advance(50 * kUs);
  EXPECT_TRUE(dog.expired(50 * kUs));
}

// The bus leaves the watchdog out of advance() only before the earliest
// expiry any PLL setting could give, so a count that runs out at the
// fastest clock is still latched in time.
TEST_F(WatchdogTest, TheBusLatchesAnExpiryAtTheFastestClock) {
  Bus bus;
  bus.map(Watchdog::kSypcr, 4, dog);
  sypcr(kSypcr1000, 0);
  clock.restore(Clock::State{0, 0xFFF00000});  // MF 4095, without telling the watchdog
  const Picos end = dog.expiry();
  ASSERT_LT(end, kUs);
  bus.advance(kUs);
  clock.restore(Clock::State{0, Clock::kPlprcrReset});  // and back to 20 MHz
  EXPECT_EQ(dog.expiry(), end) << "ran out at the fast clock: stays out";
}

TEST_F(WatchdogTest, ExpiryIsLatched) {
  sypcr(kSypcr1000, 0);
  service(60 * kUs);  // too late: the count ran out at 50 us
  EXPECT_EQ(dog.expiry(), 50 * kUs);
  EXPECT_EQ(dog.services(), 1u);
}

TEST_F(WatchdogTest, SypcrIsWritableOnceAfterReset) {
  sypcr(0x0000FF88, 0);  // the bring-up value: SWE = 0
  EXPECT_EQ(dog.expiry(), kNever);
  sypcr(kSypcr1000, kUs);
  EXPECT_EQ(dog.sypcr(), 0x0000FF88u);
  EXPECT_EQ(dog.expiry(), kNever);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "SYPCR write of 0x03E80004 ignored: writable once after reset");
  service(2 * kUs);
  EXPECT_EQ(dog.services(), 1u) << "services still count with SWE = 0";

  dog.reset();
  sypcr(kSypcr1000, 0);
  EXPECT_EQ(dog.sypcr(), kSypcr1000) << "a reset allows one write again";
}

TEST_F(WatchdogTest, PrescalerMultipliesBy2048) {
  sypcr((3u << 16) | Watchdog::kSwe | Watchdog::kSwp, 10 * kUs);
  EXPECT_EQ(dog.expiry(), 10 * kUs + 3 * 2048 * kCycle) << "the count restarts with the new SWTC";
}

TEST_F(WatchdogTest, ClockChangeRetimesTheRest) {
  sypcr(kSypcr1000, 0);
  // After 500 clocks at 20 MHz the PLL goes to 40 MHz (MF 9): the remaining
  // 500 clocks take 12.5 us.
  ASSERT_EQ(clock.write(Clock::kPlprcr, 4, 0x00900000, 25 * kUs), Access::Ok);
  EXPECT_EQ(dog.expiry(), 25 * kUs + 12'500'000);
  service(30 * kUs);
  EXPECT_EQ(dog.expiry(), 30 * kUs + 25 * kUs);
}

// Every service starts a full count of the SYPCR and the clock that hold at
// that moment, however they came to hold (reset, restore, a PLL change
// the watchdog was not told of).
TEST_F(WatchdogTest, AServiceCountsWithTheSypcrAndClockItFinds) {
  sypcr(kSypcr1000, 0);
  const Watchdog::State saved = dog.state();
  service(10 * kUs);
  EXPECT_EQ(dog.expiry(), 60 * kUs);
  dog.set_reset_value((2000u << 16) | Watchdog::kSwe);
  dog.reset(20 * kUs);
  service(30 * kUs);
  EXPECT_EQ(dog.expiry(), 130 * kUs);
  dog.restore(saved);
  service(40 * kUs);
  EXPECT_EQ(dog.expiry(), 90 * kUs);
  clock.restore(Clock::State{0, 0x00900000});  // 40 MHz
  service(50 * kUs);
  EXPECT_EQ(dog.expiry(), 75 * kUs);
}

TEST_F(WatchdogTest, RegistersAndFaults) {
  std::uint32_t v = 1;
  EXPECT_EQ(dog.read(Watchdog::kSwsr, 2, v, 0), Access::Ok);
  EXPECT_EQ(v, 0u) << "SWSR reads 0";
  EXPECT_EQ(dog.read(Watchdog::kSypcr, 4, v, 0), Access::Ok);
  EXPECT_EQ(v, 0xFFFFFF07u);
  EXPECT_EQ(dog.write(Watchdog::kSypcr, 2, 0, 0), Access::WidthFault);
  EXPECT_EQ(dog.write(Watchdog::kSypcr + 2, 2, 0, 0), Access::WidthFault);
  EXPECT_EQ(dog.write(Watchdog::kSwsr, 4, 0x556C, 0), Access::WidthFault);
  EXPECT_EQ(dog.write(Watchdog::kSwsr, 1, 0x6C, 0), Access::WidthFault);
  EXPECT_EQ(dog.read(0x2FC008, 4, v, 0), Access::BusError);
  EXPECT_EQ(dog.read(0x2FC00C, 2, v, 0), Access::BusError);
  EXPECT_EQ(dog.sypcr(), 0xFFFFFF07u) << "faulting writes change nothing";
  EXPECT_EQ(dog.reg_name(Watchdog::kSwsr), "SWSR");
  EXPECT_EQ(dog.reg_name(Watchdog::kSypcr + 3), "SYPCR");
}

// A pass as the bus hands it over: SWSR writes among other accesses.
std::vector<PassAccess> pass_of(const std::vector<std::uint32_t>& swsr_writes, Picos t0 = 0) {
  std::vector<PassAccess> pass{{0x30500C, 0x0180, 2, false, t0}};  // a status read: not the watchdog's
  for (std::uint32_t v : swsr_writes) pass.push_back(PassAccess{Watchdog::kSwsr, v, 2, true, t0 += kUs});
  pass.push_back(PassAccess{0x2FC024, 0xAA39, 4, true, t0 + kUs});  // another register's store
  return pass;
}

struct PassCase {
  const char* name;
  std::vector<std::uint32_t> swsr_writes;
  std::uint64_t pass_cycles;
  PassHold hold;
};

class WatchdogPass : public WatchdogTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(WatchdogPass, JudgesWhetherEveryPassHoldsTheCount) {
  sypcr(kSypcr1000, 0);
  EXPECT_EQ(dog.judge_pass(pass_of(GetParam().swsr_writes), GetParam().pass_cycles), GetParam().hold);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, WatchdogPass,
    ::testing::Values(PassCase{"pair", {0x556C, 0xAA39}, 100, PassHold::Every},
                      PassCase{"none", {}, 100, PassHold::None},
                      PassCase{"pass_as_long_as_the_count", {0x556C, 0xAA39}, 1000, PassHold::None},
                      PassCase{"pass_just_shorter", {0x556C, 0xAA39}, 999, PassHold::Every},
                      PassCase{"reversed", {0xAA39, 0x556C}, 100, PassHold::None},
                      PassCase{"broken", {0x556C, 0x0000, 0xAA39}, 100, PassHold::None},
                      PassCase{"upper_bits_ignored", {0x1556C, 0xAA39}, 100, PassHold::Every},
                      PassCase{"two_pairs", {0x556C, 0xAA39, 0x556C, 0xAA39}, 100, PassHold::Renewed},
                      PassCase{"restarted", {0x556C, 0x556C, 0xAA39}, 100, PassHold::Renewed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, OnlyServiceStoresKeepAPassIdle) {
  EXPECT_TRUE(dog.store_keeps_idle(Watchdog::kSwsr));
  EXPECT_FALSE(dog.store_keeps_idle(Watchdog::kSypcr));
  EXPECT_FALSE(dog.store_keeps_idle(Watchdog::kSwsr + 1));
}

TEST_F(WatchdogTest, SkippedServicedPassesCountAsIfTheyHadRun) {
  Clock c2;
  Watchdog ran{c2};
  sypcr(kSypcr1000, 0);
  ASSERT_EQ(ran.write(Watchdog::kSypcr, 4, kSypcr1000, 0), Access::Ok);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(ran.write(Watchdog::kSwsr, 2, 0x556C, i * 40 * kUs - 1), Access::Ok);
    ASSERT_EQ(ran.write(Watchdog::kSwsr, 2, 0xAA39, i * 40 * kUs), Access::Ok);
  }
  swsr(0x556C, 40 * kUs - 1);  // a first write left pending is dropped by the skip, as by the pair
  // The last pass skipped, with its times: the pair's second write completes at 5 x 40 us.
  dog.account_for_passes(5, pass_of({0x556C, 0xAA39}, 5 * 40 * kUs - 2 * kUs));
  EXPECT_EQ(dog.services(), ran.services());
  EXPECT_EQ(dog.expiry(), ran.expiry());
  EXPECT_EQ(dog.state().first_seen, ran.state().first_seen);
}

}  // namespace
}  // namespace mpc555

// System clock: oscillator x (MF + 1) from PLPRCR.
#include <gtest/gtest.h>

#include <vector>

#include "models/clock.hpp"

namespace mpc555 {
namespace {

struct ClockCase {
  std::uint64_t osc_hz;
  std::uint32_t plprcr;
  std::uint64_t system_hz;
  Picos cycle;
};

class ClockMf : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockMf, SystemClockIsOscTimesMfPlusOne) {
  const ClockCase& c = GetParam();
  Clock clock(c.osc_hz);
  ASSERT_EQ(clock.write(Clock::kPlprcr, 4, c.plprcr, 0), Access::Ok);
  EXPECT_EQ(clock.system_hz(), c.system_hz);
  EXPECT_EQ(clock.cycle(), c.cycle);
  Clock restored(c.osc_hz);
  restored.restore(clock.state());
  EXPECT_EQ(restored.system_hz(), c.system_hz) << "a restored PLPRCR sets the clock as a store does";
}

INSTANTIATE_TEST_SUITE_P(Factors, ClockMf,
                         ::testing::Values(ClockCase{4'000'000, 0x00400000, 20'000'000, 50'000},
                                           ClockCase{4'000'000, 0x00000000, 4'000'000, 250'000},
                                           ClockCase{4'000'000, 0x00900000, 40'000'000, 25'000},
                                           // only bits 0-11 are MF: the low bits change nothing
                                           ClockCase{4'000'000, 0x004FFFFF, 20'000'000, 50'000},
                                           ClockCase{4'000'000, 0xFFF00000, 16'384'000'000, 61},
                                           ClockCase{32'768, 0x00400000, 163'840, 6'103'516}));

TEST(Clock, ResetGives20MHzFrom4MHz) {
  Clock clock;
  EXPECT_EQ(clock.system_hz(), 20'000'000u);
  std::uint32_t v = 0;
  ASSERT_EQ(clock.read(Clock::kPlprcr, 4, v, 0), Access::Ok);
  EXPECT_EQ(v, 0x00400000u);
  ASSERT_EQ(clock.write(Clock::kPlprcr, 4, 0, 0), Access::Ok);
  clock.reset();
  EXPECT_EQ(clock.system_hz(), 20'000'000u);
  EXPECT_THROW(Clock(0), std::invalid_argument);
}

TEST(Clock, LongDurationsRoundOnce) {
  // 3 MHz: a cycle is 333333.3 ps; a million cycles are exactly 1/3 s.
  EXPECT_EQ(Clock::picos_for(1'000'000, 3'000'000), 333'333'333'333u);
  EXPECT_EQ(Clock::cycles_in(333'333'333'333u, 3'000'000), 999'999u);
  EXPECT_EQ(Clock::picos_for(~0ULL, 1), kNever);
}

TEST(Clock, ChangeHandlerSeesTheOldFrequency) {
  Clock clock;
  std::vector<std::pair<Picos, std::uint64_t>> changes;
  clock.set_change_handler([&](Picos now, std::uint64_t old_hz) { changes.emplace_back(now, old_hz); });
  ASSERT_EQ(clock.write(Clock::kPlprcr, 4, 0x00400000, 5), Access::Ok);  // same MF
  ASSERT_EQ(clock.write(Clock::kSccr, 4, 0x00010000, 6), Access::Ok);
  ASSERT_EQ(clock.write(Clock::kPlprcr, 4, 0x00900000, 7), Access::Ok);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (std::pair<Picos, std::uint64_t>{7, 20'000'000}));
}

TEST(Clock, Faults) {
  Clock clock;
  std::uint32_t v = 0;
  EXPECT_EQ(clock.read(Clock::kSccr, 2, v, 0), Access::WidthFault);
  EXPECT_EQ(clock.write(Clock::kPlprcr + 2, 2, 0, 0), Access::WidthFault);
  EXPECT_EQ(clock.write(Clock::kPlprcr, 1, 0, 0), Access::WidthFault);
  EXPECT_EQ(clock.read(Clock::kPlprcr + 4, 4, v, 0), Access::BusError);
  EXPECT_EQ(clock.system_hz(), 20'000'000u);
  EXPECT_EQ(clock.reg_name(Clock::kSccr), "SCCR");
  EXPECT_EQ(clock.reg_name(Clock::kPlprcr), "PLPRCR");
}

}  // namespace
}  // namespace mpc555

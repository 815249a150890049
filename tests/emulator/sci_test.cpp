// The SCI as firmware sees it through real load and store instructions:
// the status flags and their clearing pairs, overrun, the TE/RE gates, and
// frames on the line at the bit rate of the clock and divisor.
#include <string>

#include "guest.hpp"
#include "models/sci.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;
using mpc555::Sci;
using mpc555::SciFrame;

constexpr Picos kFrame = 10 * 2080 * kCycle20MHz;  // SCxBR 65 at 20 MHz: 1.04 ms

struct Step {
  enum Op { Read, Write, Queue, Wait, Sent, Noted } op;
  std::uint32_t addr = 0;   // Read, Write
  std::uint32_t value = 0;  // Read: expected; Write: stored; Queue: the byte
  std::uint16_t mask = 0xFFFF;
  Picos time = 0;           // Wait
  std::string bytes = {};   // Sent: what has left the line since the last Sent; Noted: notice count
};

Step read(std::uint32_t addr, std::uint32_t expect, std::uint16_t mask = 0xFFFF) {
  return Step{Step::Read, addr, expect, mask};
}
Step write(std::uint32_t addr, std::uint32_t value) { return Step{Step::Write, addr, value}; }
Step queue(char byte) { return Step{Step::Queue, 0, static_cast<std::uint8_t>(byte)}; }
Step wait(Picos t) { return Step{Step::Wait, 0, 0, 0, t}; }
Step sent(std::string bytes) { return Step{Step::Sent, 0, 0, 0, 0, std::move(bytes)}; }
// So many notices for the trace so far (data write without status read, overrun).
Step noted(std::uint32_t count) { return Step{Step::Noted, 0, count}; }

constexpr std::uint32_t kSr = kSc1Sr, kDr = kSc1Dr, kCr1 = kSci1 + 2;
constexpr std::uint16_t kFlags = Sci::kTdre | Sci::kTc | Sci::kRdrf | Sci::kOr;

struct FlagCase {
  const char* name;
  std::vector<Step> steps;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagTest : public LibTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagTest, StatusFollowsTheChipsRules) {
  ASSERT_TRUE(call("sci_init", {kSci1}).returned());
  std::vector<std::string> notices;
  m.set_notice_handler([&](Picos, std::string_view text) { notices.emplace_back(text); });
  std::size_t i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.op) {
      case Step::Read:
        EXPECT_EQ(value("rd16", {s.addr}) & s.mask, s.value);
        break;
      case Step::Write:
        ASSERT_TRUE(call("wr16", {s.addr, s.value}).returned());
        break;
      case Step::Queue: {
        const auto byte = static_cast<std::uint8_t>(s.value);
        m.queue_rx(1, std::span(&byte, 1));
        break;
      }
      case Step::Wait:
        m.set_pc(sym("spin"));
        ASSERT_EQ(m.run(RunLimits{m.now() + s.time, std::nullopt}).reason, StopReason::TimeLimit);
        break;
      case Step::Sent: {
        const auto tx = m.take_tx(1);
        EXPECT_EQ(std::string(tx.begin(), tx.end()), s.bytes);
        break;
      }
      case Step::Noted:
        EXPECT_EQ(notices.size(), s.value);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlagTest,
    ::testing::Values(
        FlagCase{"after_reset", {read(kSr, Sci::kTdre | Sci::kTc, kFlags)}},
        // Status read with TDRE set, then data write: the byte moves on to
        // the free shifter, so TDRE is back at once; the second byte waits
        // in SCxDR until the first frame is out.
        FlagCase{"tdre_pair",
                 {read(kSr, Sci::kTdre, Sci::kTdre), write(kDr, 'A'), noted(0), read(kSr, Sci::kTdre, Sci::kTdre | Sci::kTc),
                  write(kDr, 'B'), read(kSr, 0, Sci::kTdre | Sci::kTc), wait(kFrame),
                  read(kSr, Sci::kTdre, Sci::kTdre | Sci::kTc), sent("A"), wait(kFrame),
                  read(kSr, Sci::kTdre | Sci::kTc, Sci::kTdre | Sci::kTc), sent("B")}},
        // A data write without the status read still sends, but leaves TDRE.
        FlagCase{"write_without_status_read",
                 {write(kDr, 'C'), noted(1), wait(kFrame), sent("C"), read(kSr, Sci::kTdre | Sci::kTc, kFlags)}},
        // RDRF clears on "status read with RDRF set, then data read" only.
        FlagCase{"rdrf_pair",
                 {queue('x'), wait(kFrame - kCycle20MHz), read(kSr, 0, Sci::kRdrf), wait(kCycle20MHz),
                  read(kDr, 'x', 0xFF), read(kSr, Sci::kRdrf, Sci::kRdrf), read(kDr, 'x', 0xFF),
                  read(kSr, 0, Sci::kRdrf)}},
        // A frame completing while RDRF is set sets OR and is lost.
        FlagCase{"overrun",
                 {queue('a'), queue('b'), wait(2 * kFrame + kMs / 10),
                  read(kSr, Sci::kRdrf | Sci::kOr, Sci::kRdrf | Sci::kOr), read(kDr, 'a', 0xFF),
                  read(kSr, 0, Sci::kRdrf | Sci::kOr)}},
        // Transmitter and receiver work only while TE and RE are set.
        FlagCase{"te_re_off",
                 {write(kCr1, 0), write(kDr, 'T'), queue('r'), wait(3 * kFrame), sent(""),
                  read(kSr, 0, Sci::kRdrf), write(kCr1, Sci::kTe | Sci::kRe), wait(3 * kFrame),
                  read(kSr, Sci::kRdrf, Sci::kRdrf), read(kDr, 'r', 0xFF)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- timing --------------------------------------------------------------

struct RateCase {
  const char* name;
  std::uint64_t osc_hz;
  std::uint32_t mf;       // PLPRCR MF written by the guest
  std::uint32_t divisor;  // SCxBR
  std::uint64_t system_hz;
  Picos bit;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class BitRateTest : public ::testing::TestWithParam<RateCase> {};

// A bit lasts 32 x SCxBR system clocks at the clock the PLL gives; a frame
// is 10 bit times, and bytes written back to back fill the line with no gap.
TEST_P(BitRateTest, FramesFollowClockAndDivisor) {
  const RateCase& c = GetParam();
  MachineConfig config;
  config.osc_hz = c.osc_hz;
  Machine m(guest_image("guest-lib.elf"), config);
  ASSERT_TRUE(m.call("set_clock", {c.mf}).returned());
  ASSERT_EQ(m.system_hz(), c.system_hz);
  std::vector<SciFrame> frames;
  m.board().sci(1).set_frame_handler([&](const SciFrame& f) { frames.push_back(f); });
  ASSERT_TRUE(m.call("wr16", {kSci1, c.divisor}).returned());
  ASSERT_TRUE(m.call("wr16", {kSci1 + 2, Sci::kTe | Sci::kRe}).returned());
  const std::uint32_t text = m.addr_of("scratch");
  m.write32(text, 0x55AA0F00);
  Recorder rec(m);
  ASSERT_TRUE(m.call("sci_send", {kSci1, text, 3}, 50'000'000).returned());
  m.set_pc(m.addr_of("spin"));
  m.run(RunLimits{m.now() + kMs * 20, std::nullopt});

  ASSERT_EQ(frames.size(), 3u);
  const auto writes = rec.at(kSc1Dr);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(frames[0].start, writes[0].time);  // the first byte starts with its write
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].bit_time, c.bit);
    EXPECT_EQ(frames[i].byte, (0x55AA0F00u >> (24 - 8 * i)) & 0xFF);
    if (i) {
      EXPECT_EQ(frames[i].start, frames[i - 1].end());
    }
  }
  EXPECT_EQ(m.take_tx(1), (std::vector<std::uint8_t>{0x55, 0xAA, 0x0F}));
}

INSTANTIATE_TEST_SUITE_P(Table, BitRateTest,
                         ::testing::Values(RateCase{"reset_clock_br65", 4'000'000, 4, 65, 20'000'000, 104'000'000},
                                           RateCase{"mf9_doubles_the_rate", 4'000'000, 9, 65, 40'000'000, 52'000'000},
                                           RateCase{"br130_halves_it", 4'000'000, 4, 130, 20'000'000, 208'000'000},
                                           RateCase{"other_oscillator", 5'000'000, 3, 1, 20'000'000, 1'600'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emutest

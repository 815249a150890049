// SCI channel model: flags and their clearing pairs, frame timing, the TE/RE
// gates, overrun and paced input, driven through its registers directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/clock.hpp"
#include "models/sci.hpp"

namespace mpc555 {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr Picos kBit = 104 * kUs;     // SCxBR 65 at 20 MHz: 2080 clocks of 50 ns
constexpr Picos kFrame = 10 * kBit;   // 1.04 ms
constexpr std::uint32_t kBase = Sci::kSci1Base;
constexpr std::uint32_t kSccr0 = kBase + 0, kSccr1 = kBase + 2, kSr = kBase + 4, kDr = kBase + 6;

class SciTest : public ::testing::Test {
 protected:
  SciTest() {
    sci.set_frame_handler([this](const SciFrame& f) { frames.push_back(f); });
    sci.set_notice_handler([this](Picos, std::string_view text) { notices.emplace_back(text); });
  }

  void write(std::uint32_t addr, std::uint16_t v, Picos t) { ASSERT_EQ(sci.write(addr, 2, v, t), Access::Ok); }
  std::uint16_t read(std::uint32_t addr, Picos t) {
    std::uint32_t v = 0xDEAD;
    EXPECT_EQ(sci.read(addr, 2, v, t), Access::Ok);
    return static_cast<std::uint16_t>(v);
  }
  void enable(std::uint16_t cr1 = Sci::kTe | Sci::kRe, Picos t = 0) {
    write(kSccr0, 65, t);
    write(kSccr1, cr1, t);
  }
  // putchar: status read, then data write.
  void send(std::uint8_t byte, Picos t) {
    read(kSr, t);
    write(kDr, byte, t);
  }
  void queue(std::vector<std::uint8_t> bytes, Picos t) { sci.queue_rx(bytes, t); }

  Clock clock;  // 4 MHz x 5 = 20 MHz
  Sci sci{1, kBase, clock};
  std::vector<SciFrame> frames;
  std::vector<std::string> notices;
};

TEST_F(SciTest, ResetStatusHasTdreAndTc) {
  EXPECT_EQ(read(kSr, 0), Sci::kTdre | Sci::kTc);
  EXPECT_EQ(read(kSccr0, 0), 0);
  EXPECT_EQ(read(kSccr1, 0), 0);
  EXPECT_TRUE(sci.tx_idle());
  EXPECT_EQ(sci.next_event(), kNever);
}

struct BitRateCase {
  std::uint64_t osc_hz;
  std::uint32_t plprcr;
  std::uint16_t br;
  Picos bit;
};

class SciBitRate : public ::testing::TestWithParam<BitRateCase> {};

TEST_P(SciBitRate, FrameTakesTenBitTimes) {
  const BitRateCase& c = GetParam();
  Clock clock(c.osc_hz);
  ASSERT_EQ(clock.write(Clock::kPlprcr, 4, c.plprcr, 0), Access::Ok);
  Sci sci(2, Sci::kSci2Base, clock);
  std::vector<SciFrame> frames;
  sci.set_frame_handler([&](const SciFrame& f) { frames.push_back(f); });
  ASSERT_EQ(sci.write(Sci::kSci2Base + 0, 2, c.br, 0), Access::Ok);
  ASSERT_EQ(sci.write(Sci::kSci2Base + 2, 2, Sci::kTe, 0), Access::Ok);
  EXPECT_EQ(sci.bit_time(), c.bit);
  ASSERT_EQ(sci.write(Sci::kSci2Base + 6, 2, 0x55, 0), Access::Ok);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].channel, 2u);
  EXPECT_EQ(frames[0].bit_time, c.bit);
  EXPECT_EQ(sci.next_event(), 10 * c.bit);
  sci.advance(10 * c.bit - 1);
  EXPECT_TRUE(sci.take_tx().empty());
  sci.advance(10 * c.bit);
  EXPECT_EQ(sci.take_tx(), std::vector<std::uint8_t>{0x55});
}

INSTANTIATE_TEST_SUITE_P(Rates, SciBitRate,
                         ::testing::Values(BitRateCase{4'000'000, 0x00400000, 65, 104 * kUs},  // 9615 Bd at 20 MHz
                                           BitRateCase{4'000'000, 0x00400000, 1, 1'600'000},   // 32 clocks
                                           BitRateCase{4'000'000, 0x00900000, 65, 52 * kUs},   // MF 9: 40 MHz
                                           BitRateCase{4'000'000, 0x00000000, 65, 520 * kUs},  // MF 0: 4 MHz
                                           BitRateCase{3'000'000, 0x00400000, 13, 27'733'333}, // rounded once
                                           BitRateCase{4'000'000, 0x00400000, 0x1FFF, 262'112ULL * 50'000}));

TEST_F(SciTest, TransmitterIsDoubleBuffered) {
  enable();
  Picos t0 = 5 * kUs;
  send('A', t0);
  // The shifter took the byte at once: TDRE is set again, TC is not.
  EXPECT_EQ(read(kSr, t0), Sci::kTdre);
  write(kDr, 'B', t0);  // paired with the read above
  EXPECT_EQ(read(kSr, t0 + kFrame - 1), 0) << "B waits in SC1DR for the shifter";
  EXPECT_EQ(read(kSr, t0 + kFrame), Sci::kTdre) << "B moved to the shifter as A's stop bit ended";
  write(kDr, 'C', t0 + kFrame);
  EXPECT_FALSE(sci.tx_idle());
  EXPECT_EQ(read(kSr, t0 + 3 * kFrame - 1), Sci::kTdre);
  EXPECT_EQ(read(kSr, t0 + 3 * kFrame), Sci::kTdre | Sci::kTc);
  EXPECT_TRUE(sci.tx_idle());
  EXPECT_EQ(sci.take_tx(), (std::vector<std::uint8_t>{'A', 'B', 'C'}));

  // Back to back: each frame starts where the one before ended.
  ASSERT_EQ(frames.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].line, SciFrame::Line::Tx);
    EXPECT_EQ(frames[i].start, t0 + i * kFrame);
    EXPECT_EQ(frames[i].bit_time, kBit);
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(SciTest, TdreClearsOnlyOnStatusReadThenDataWrite) {
  enable();
  send('A', 0);            // shifter busy with A until kFrame
  send('B', 1 * kUs);      // proper pair: TDRE clears
  EXPECT_EQ(read(kSr, 2 * kUs) & Sci::kTdre, 0);
  EXPECT_TRUE(notices.empty());

  // A data write without the status read: carried out (B is replaced by C
  // in the data register), TDRE untouched, and reported.
  sci.advance(kFrame);     // B in the shifter, TDRE set
  write(kDr, 'C', kFrame);
  EXPECT_EQ(read(kSr, kFrame) & Sci::kTdre, Sci::kTdre);
  write(kDr, 'D', kFrame + 1);  // this one is paired with the read just made
  EXPECT_EQ(read(kSr, kFrame + 2) & Sci::kTdre, 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "SC1DR write of 0x43 without a status read that saw TDRE set");
  sci.advance(10 * kFrame);
  EXPECT_EQ(sci.take_tx(), (std::vector<std::uint8_t>{'A', 'B', 'D'})) << "C was replaced by D";
}

TEST_F(SciTest, UnpairedWriteOnIdleLineIsStillSent) {
  enable();
  write(kDr, 0x7E, 0);
  EXPECT_EQ(read(kSr, 0), Sci::kTdre | Sci::kTc) << "TC and TDRE clear only on their pairs";
  sci.advance(kFrame);
  EXPECT_EQ(sci.take_tx(), std::vector<std::uint8_t>{0x7E});
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(SciTest, TransmitterRunsOnlyWhileTeAndBaudClock) {
  write(kSccr1, Sci::kRe, 0);
  write(kSccr0, 65, 0);
  send('x', 0);
  EXPECT_EQ(read(kSr, kFrame * 3), 0) << "no TE: the byte waits, TDRE stays clear";
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(sci.next_event(), kNever);

  Picos t1 = 4 * kFrame;
  write(kSccr1, Sci::kRe | Sci::kTe, t1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].start, t1);

  // Clearing TE lets the frame in the shifter finish; the next byte waits.
  send('y', t1 + kUs);
  write(kSccr1, Sci::kRe, t1 + 2 * kUs);
  sci.advance(t1 + 5 * kFrame);
  EXPECT_EQ(sci.take_tx(), std::vector<std::uint8_t>{'x'});
  EXPECT_FALSE(sci.tx_idle());

  // SCxBR = 0 stops the baud clock: nothing starts even with TE set.
  write(kSccr0, 0, t1 + 5 * kFrame);
  write(kSccr1, Sci::kTe, t1 + 5 * kFrame);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(sci.bit_time(), kNever);
  write(kSccr0, 65, t1 + 6 * kFrame);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].start, t1 + 6 * kFrame);
}

TEST_F(SciTest, ReceivedByteArrivesAfterOneFrame) {
  enable();
  Picos t0 = 10 * kUs;
  queue({0xFF}, t0);
  EXPECT_EQ(sci.rx_queued(), 0u) << "its frame started at once";
  EXPECT_EQ(read(kSr, t0 + kBit) & (Sci::kRdrf | Sci::kRaf), Sci::kRaf);
  EXPECT_EQ(sci.next_event(), t0 + kFrame);
  EXPECT_EQ(read(kSr, t0 + kFrame - 1) & Sci::kRdrf, 0);

  // A data read without a status read that saw RDRF does not clear it.
  EXPECT_EQ(read(kDr, t0 + kFrame), 0x00FF) << "the byte in the low 8 bits";
  EXPECT_EQ(read(kSr, t0 + kFrame) & Sci::kRdrf, Sci::kRdrf);
  EXPECT_EQ(read(kDr, t0 + kFrame), 0x00FF);
  EXPECT_EQ(read(kSr, t0 + kFrame) & Sci::kRdrf, 0) << "status read with RDRF, then data read";

  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].line, SciFrame::Line::Rx);
  EXPECT_EQ(frames[0].start, t0);
}

TEST_F(SciTest, ReceiverRunsOnlyWhileRe) {
  write(kSccr0, 65, 0);
  write(kSccr1, Sci::kTe, 0);
  queue({'a', 'b'}, 0);
  sci.advance(10 * kFrame);
  EXPECT_EQ(sci.rx_queued(), 2u) << "bytes wait for the receiver, none lost";
  EXPECT_EQ(read(kSr, 10 * kFrame) & Sci::kRdrf, 0);

  Picos t1 = 10 * kFrame;
  write(kSccr1, Sci::kTe | Sci::kRe, t1);
  EXPECT_EQ(read(kSr, t1 + kFrame - 1) & Sci::kRdrf, 0);
  EXPECT_EQ(read(kSr, t1 + kFrame) & Sci::kRdrf, Sci::kRdrf);
  EXPECT_EQ(read(kDr, t1 + kFrame), 'a');

  // Turning RE off in the middle of a frame loses that byte.
  write(kSccr1, Sci::kTe, t1 + kFrame + kBit);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "SCI1 receiver disabled during a frame: byte 0x62 lost");
  write(kSccr1, Sci::kTe | Sci::kRe, t1 + 3 * kFrame);
  sci.advance(t1 + 10 * kFrame);
  EXPECT_EQ(read(kSr, t1 + 10 * kFrame) & Sci::kRdrf, 0);
}

TEST_F(SciTest, OverrunLosesTheNewByte) {
  enable();
  queue({'1', '2', '3'}, 0);
  EXPECT_EQ(read(kSr, kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kRdrf);  // sees RDRF, not OR
  sci.advance(2 * kFrame);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "SCI1 overrun: received byte 0x32 lost");
  // This data read pairs with a status read that saw RDRF but not OR.
  EXPECT_EQ(read(kDr, 2 * kFrame), '1') << "the data register keeps the earlier byte";
  EXPECT_EQ(read(kSr, 2 * kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kOr);

  sci.advance(3 * kFrame);  // '3' arrives in the now empty data register
  EXPECT_EQ(read(kSr, 3 * kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kRdrf | Sci::kOr);
  EXPECT_EQ(read(kDr, 3 * kFrame), '3');
  EXPECT_EQ(read(kSr, 3 * kFrame) & (Sci::kRdrf | Sci::kOr), 0);
}

TEST_F(SciTest, PacedInputWaitsForEachRead) {
  enable();
  sci.set_rx_paced(true);
  queue({'p', 'q', 'r'}, 0);
  sci.advance(10 * kFrame);
  EXPECT_EQ(sci.rx_queued(), 2u) << "q waits until p has been read";
  EXPECT_EQ(sci.next_event(), kNever);

  Picos t = 10 * kFrame;
  std::string got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(read(kSr, t) & (Sci::kRdrf | Sci::kOr), Sci::kRdrf);
    got += static_cast<char>(read(kDr, t));
    if (i < 2) {
      EXPECT_EQ(sci.next_event(), t + kFrame) << "the next frame starts at the read";
    }
    t += 7 * kFrame;
    sci.advance(t);
  }
  EXPECT_EQ(got, "pqr");
  EXPECT_TRUE(notices.empty());
}

// Input that stops being paced starts its next frame at once, read or not.
TEST_F(SciTest, UnpacingLetsTheWaitingByteStart) {
  enable();
  sci.set_rx_paced(true);
  queue({'p', 'q'}, 0);
  sci.advance(3 * kFrame);
  ASSERT_EQ(sci.next_event(), kNever);
  sci.set_rx_paced(false);
  EXPECT_EQ(sci.next_event(), kFrame);
  sci.advance(3 * kFrame);
  EXPECT_EQ(sci.rx_queued(), 0u);
  EXPECT_EQ(read(kSr, 3 * kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kRdrf | Sci::kOr) << "p was not read: q overran";
}

// A restored channel goes on from the restored line: a frame that was on
// it then ends (again) at its time.
TEST_F(SciTest, RestoreBringsBackTheFrameOnTheLine) {
  enable();
  send('x', 0);
  const Sci::State saved = sci.state();
  sci.advance(2 * kFrame);
  ASSERT_EQ(sci.take_tx(), std::vector<std::uint8_t>{'x'});
  ASSERT_EQ(sci.next_event(), kNever);

  sci.restore(saved);
  EXPECT_EQ(sci.next_event(), kFrame);
  sci.advance(kFrame);
  EXPECT_EQ(sci.take_tx(), std::vector<std::uint8_t>{'x'});
  EXPECT_TRUE(sci.tx_idle());
}

// The line's bytes belong to the run a restore undoes: input still queued
// (from before the snapshot or after) and output not taken are gone, and
// the receiver goes on with what is queued after the restore.
TEST_F(SciTest, RestoreEmptiesTheLine) {
  enable();
  sci.set_rx_paced(true);
  queue({'a', 'b'}, 0);  // a on the line, b waits for a's read
  send('x', 0);
  const Sci::State saved = sci.state();
  queue({'c'}, 0);
  sci.advance(2 * kFrame);
  ASSERT_EQ(sci.rx_queued(), 2u);
  ASSERT_TRUE(sci.tx_idle()) << "x is out, not taken";

  sci.restore(saved);
  EXPECT_EQ(sci.rx_queued(), 0u);
  EXPECT_TRUE(sci.take_tx().empty());
  queue({'d'}, 0);
  sci.advance(kFrame);
  EXPECT_EQ(sci.take_tx(), std::vector<std::uint8_t>{'x'}) << "sent once, by the restored shifter";
  std::string got;
  for (Picos t = kFrame; t <= 3 * kFrame; t += kFrame) {
    sci.advance(t);
    if (read(kSr, t) & Sci::kRdrf) got += static_cast<char>(read(kDr, t));
  }
  EXPECT_EQ(got, "ad");
}

TEST_F(SciTest, QueuedBytesStartNoEarlierThanQueued) {
  enable();
  queue({'a'}, 0);
  queue({'b'}, 5 * kFrame);  // the line was idle in between
  sci.advance(5 * kFrame + kFrame);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].start, 5 * kFrame);
}

TEST_F(SciTest, FrameLevelsAreStartDataLsbFirstStop) {
  SciFrame f{1, SciFrame::Line::Tx, 0, kBit, 0x41};
  const bool expected[10] = {false, true, false, false, false, false, false, true, false, true};
  for (unsigned n = 0; n < 10; ++n) EXPECT_EQ(f.level(n), expected[n]) << "bit " << n;
  EXPECT_EQ(f.end(), kFrame);
}

TEST_F(SciTest, ResetKeepsTheLineSide) {
  enable();
  send('z', 0);
  sci.advance(kFrame);
  write(kSccr1, 0, kFrame);
  queue({'k'}, kFrame);
  sci.reset();
  EXPECT_EQ(read(kSr, kFrame), Sci::kTdre | Sci::kTc);
  EXPECT_EQ(sci.rx_queued(), 1u);
  EXPECT_EQ(sci.take_tx(), std::vector<std::uint8_t>{'z'});
}

TEST_F(SciTest, AccessesOfAnotherWidthFault) {
  enable();
  std::uint32_t v = 0;
  for (std::uint32_t addr : {kSccr0, kSccr1, kSr, kDr}) {
    EXPECT_EQ(sci.read(addr, 1, v, 0), Access::WidthFault) << std::hex << addr;
    EXPECT_EQ(sci.read(addr, 4, v, 0), Access::WidthFault) << std::hex << addr;
    EXPECT_EQ(sci.write(addr + 1, 2, 0x7F, 0), Access::WidthFault) << std::hex << addr;
    EXPECT_EQ(sci.peek(addr, 2, v), Access::Ok);
  }
  EXPECT_EQ(sci.write(kDr, 1, 'x', 0), Access::WidthFault);
  EXPECT_TRUE(frames.empty()) << "a faulting write has no effect";
  EXPECT_EQ(sci.read(kBase + 8, 2, v, 0), Access::BusError);
  EXPECT_EQ(sci.read(kBase - 2, 2, v, 0), Access::BusError);
  EXPECT_EQ(sci.reg_name(kSr), "SC1SR");
  EXPECT_EQ(sci.reg_name(kDr + 1), "SC1DR");
  EXPECT_EQ(sci.reg_name(kBase + 8), "");
}

TEST_F(SciTest, PeekHasNoSideEffects) {
  enable();
  queue({'m'}, 0);
  sci.advance(kFrame);
  std::uint32_t v = 0;
  ASSERT_EQ(sci.peek(kSr, 2, v), Access::Ok);
  ASSERT_EQ(sci.peek(kDr, 2, v), Access::Ok);
  EXPECT_EQ(v, 'm');
  EXPECT_EQ(read(kDr, kFrame), 'm');
  EXPECT_EQ(read(kSr, kFrame) & Sci::kRdrf, Sci::kRdrf) << "peeks do not form a clearing pair";
}

}  // namespace
}  // namespace mpc555

// The chip's interrupt sources on the board's bus: the USIU controller
// (masking, priority, SIVEC, edge and level pins), the SCI requests as the
// polled driver's flag sequences raise and clear them, their level through
// QDSCI_IL and the UIMB, the request query and snapshots.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "models/board.hpp"

namespace mpc555 {
namespace {

constexpr std::uint32_t kSipend = 0x2FC010, kSimask = 0x2FC014, kSiel = 0x2FC018, kSivec = 0x2FC01C;
constexpr std::uint32_t kQdsciIl = 0x305004;
constexpr Picos kFrame = 10 * 104'000'000;  // SCxBR 65 at 20 MHz

constexpr std::uint32_t lvl(unsigned n) { return 0x40000000u >> (2 * n); }
constexpr std::uint32_t irq(unsigned n) { return 0x80000000u >> (2 * n); }

class InterruptTest : public ::testing::Test {
 protected:
  void write(std::uint32_t addr, unsigned width, std::uint32_t v, Picos t = 0) {
    ASSERT_EQ(board.bus().write(addr, width, v, t, 0), Access::Ok) << std::hex << addr;
  }
  std::uint32_t read(std::uint32_t addr, unsigned width, Picos t = 0) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(board.bus().read(addr, width, v, t, 0), Access::Ok) << std::hex << addr;
    return v;
  }
  // SCI channel `ch` running at 9615 Bd with SCCxR1 = `cr1`, its level
  // `level` in QDSCI_IL and that level unmasked.
  void sci_on(unsigned ch, std::uint16_t cr1, unsigned level = 3) {
    const std::uint32_t base = board.sci(ch).base();
    write(base + 0, 2, 65);
    write(base + 2, 2, cr1);
    write(kQdsciIl, 2, level << 8);
    if (level < 8) write(kSimask, 4, lvl(level));
  }
  bool up(Picos t = 0) { return board.interrupt_request(t); }

  Board board;
};

TEST_F(InterruptTest, RegistersTheirWidthsAndNames) {
  struct Case {
    std::uint32_t addr;
    unsigned width;
    Access status;
    std::string_view name;
  };
  const Case cases[] = {
      {kSipend, 4, Access::Ok, "SIPEND"},      {kSimask, 4, Access::Ok, "SIMASK"},
      {kSiel, 4, Access::Ok, "SIEL"},          {kSivec, 4, Access::Ok, "SIVEC"},
      {kQdsciIl, 2, Access::Ok, "QDSCI_IL"},   {kSimask, 2, Access::WidthFault, "SIMASK"},
      {kSivec + 3, 1, Access::WidthFault, "SIVEC"}, {kQdsciIl, 4, Access::WidthFault, "QDSCI_IL"},
      {kQdsciIl + 1, 1, Access::WidthFault, "QDSCI_IL"},
      {0x305006, 2, Access::BusError, ""},  // QSPI_IL: not modeled
  };
  for (const Case& c : cases) {
    std::uint32_t v;
    EXPECT_EQ(board.bus().read(c.addr, c.width, v, 0, 0), c.status) << std::hex << c.addr;
    EXPECT_EQ(board.bus().write(c.addr, c.width, 0, 0, 0), c.status) << std::hex << c.addr;
    EXPECT_EQ(board.bus().reg_name(c.addr), c.name) << std::hex << c.addr;
  }
  // Reset values; reserved bits read 0 whatever is written; SIVEC ignores writes.
  EXPECT_EQ(read(kSipend, 4), 0u);
  EXPECT_EQ(read(kSivec, 4), 0x3C000000u) << "nothing pending: LVL7's code";
  write(kSimask, 4, 0xFFFFFFFF);
  write(kSiel, 4, 0xFFFFFFFF);
  write(kSivec, 4, 0x12345678);
  write(kQdsciIl, 2, 0xFFFF);
  EXPECT_EQ(read(kSimask, 4), 0xFFFF0000u);
  EXPECT_EQ(read(kSiel, 4), 0xFFFF0000u);
  EXPECT_EQ(read(kSivec, 4), 0x3C000000u);
  EXPECT_EQ(read(kQdsciIl, 2), 0x1F00u);
  board.reset();
  EXPECT_EQ(read(kSimask, 4), 0u);
  EXPECT_EQ(read(kQdsciIl, 2), 0u);
}

// Level inputs and pins as driven, SIMASK: SIPEND, the request and SIVEC.
TEST(InterruptController, MaskingPriorityAndCodes) {
  struct Case {
    std::uint8_t levels;  // LVLn, bit n
    std::uint8_t pins;    // IRQn asserted (level mode), bit n
    std::uint32_t simask;
    std::uint32_t sipend;
    bool request;
    std::uint32_t sivec;
  };
  const Case cases[] = {
      {0x00, 0x00, 0xFFFF0000, 0, false, 0x3C000000},
      {0x01, 0x00, 0x00000000, lvl(0), false, 0x3C000000},  // pending, masked
      {0x01, 0x00, lvl(0), lvl(0), true, 0x04000000},
      {0x80, 0x00, lvl(7), lvl(7), true, 0x3C000000},
      {0x00, 0x01, irq(0), irq(0), true, 0x00000000},
      {0x00, 0x80, irq(7), irq(7), true, 0x38000000},
      {0x12, 0x00, 0xFFFF0000, lvl(1) | lvl(4), true, 0x0C000000},  // LVL1 before LVL4
      {0x12, 0x00, lvl(4), lvl(1) | lvl(4), true, 0x24000000},      // LVL1 masked
      {0x04, 0x04, 0xFFFF0000, irq(2) | lvl(2), true, 0x10000000},  // IRQ2 before LVL2
      {0x08, 0x02, lvl(3) | irq(2), lvl(3) | irq(1), true, 0x1C000000},
      {0x08, 0x02, irq(2) | lvl(4), lvl(3) | irq(1), false, 0x3C000000},
  };
  for (const Case& c : cases) {
    InterruptController ic;
    for (unsigned n = 0; n < 8; ++n) ic.set_irq_pin(n, (c.pins >> n) & 1);
    ic.set_levels(c.levels);
    ASSERT_EQ(ic.write(kSimask, 4, c.simask, 0), Access::Ok);
    std::uint32_t v = 0;
    ASSERT_EQ(ic.read(kSipend, 4, v, 0), Access::Ok);
    EXPECT_EQ(v, c.sipend) << std::hex << +c.levels << " " << +c.pins << " " << c.simask;
    EXPECT_EQ(ic.request(), c.request) << std::hex << +c.levels << " " << +c.pins << " " << c.simask;
    ASSERT_EQ(ic.read(kSivec, 4, v, 0), Access::Ok);
    EXPECT_EQ(v, c.sivec) << std::hex << +c.levels << " " << +c.pins << " " << c.simask;
  }
}

TEST(InterruptController, EdgeModeLatchesUntilWrittenOneLevelModeFollowsThePin) {
  InterruptController ic;
  std::uint32_t v = 0;
  ASSERT_EQ(ic.write(kSimask, 4, irq(1) | irq(5) | lvl(1), 0), Access::Ok);
  ASSERT_EQ(ic.write(kSiel, 4, InterruptController::edge_bit(5), 0), Access::Ok);
  ic.set_irq_pin(1, true);  // level mode
  ic.set_irq_pin(5, true);  // edge mode
  ic.set_levels(0x02);
  ASSERT_EQ(ic.peek(kSipend, 4, v), Access::Ok);
  EXPECT_EQ(v, irq(1) | lvl(1) | irq(5));
  ic.set_irq_pin(1, false);
  ic.set_irq_pin(5, false);
  ASSERT_EQ(ic.peek(kSipend, 4, v), Access::Ok);
  EXPECT_EQ(v, lvl(1) | irq(5)) << "the edge stays latched after the pin is released";

  // Writing 1 clears only the edge-mode bit; the level bit follows its source.
  ASSERT_EQ(ic.write(kSipend, 4, 0xFFFFFFFF, 0), Access::Ok);
  ASSERT_EQ(ic.peek(kSipend, 4, v), Access::Ok);
  EXPECT_EQ(v, lvl(1));
  ic.set_levels(0);
  EXPECT_FALSE(ic.request());
  EXPECT_THROW(ic.set_irq_pin(8, true), std::out_of_range);

  // A pin held low in edge mode latches once; writing 0 clears nothing.
  ic.set_irq_pin(5, true);
  ASSERT_EQ(ic.write(kSipend, 4, irq(5), 0), Access::Ok);
  ic.set_irq_pin(5, true);
  EXPECT_FALSE(ic.request()) << "no new edge while the pin stays low";
  ic.set_irq_pin(5, false);
  ic.set_irq_pin(5, true);
  ASSERT_EQ(ic.write(kSipend, 4, 0, 0), Access::Ok);
  EXPECT_TRUE(ic.request());
  // Back to level mode: the latched edge goes with it.
  ic.set_irq_pin(5, false);
  ASSERT_EQ(ic.write(kSiel, 4, 0, 0), Access::Ok);
  EXPECT_FALSE(ic.request());
  ASSERT_EQ(ic.write(kSiel, 4, InterruptController::edge_bit(5), 0), Access::Ok);
  EXPECT_FALSE(ic.request()) << "an edge from before level mode does not come back";
}

// Each SCI source raises its request by the line event that sets its flag,
// and the polled driver's clearing sequence drops it; on either channel.
class SciRequestTest : public InterruptTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  std::uint32_t cr1() const { return board.sci(GetParam()).base() + 2; }
  std::uint32_t sr() const { return board.sci(GetParam()).base() + 4; }
  std::uint32_t dr() const { return board.sci(GetParam()).base() + 6; }
};

TEST_P(SciRequestTest, TieFollowsTdre) {
  sci_on(GetParam(), Sci::kTe | Sci::kTie);
  EXPECT_TRUE(up()) << "TDRE is set from reset";
  EXPECT_EQ(read(kSivec, 4), 0x1C000000u) << "LVL3";
  read(sr(), 2);
  write(dr(), 2, 'a');  // straight into the shifter: TDRE sets again
  EXPECT_TRUE(up());
  read(sr(), 2);
  write(dr(), 2, 'b');  // waits in SCxDR behind it
  EXPECT_FALSE(up());
  EXPECT_EQ(board.next_interrupt_event(), kFrame) << "the first frame ends";
  EXPECT_FALSE(up(kFrame - 1));
  EXPECT_TRUE(up(kFrame));
  EXPECT_EQ(board.next_interrupt_event(), 0u) << "up: due at once";
}

TEST_P(SciRequestTest, TcieFollowsTc) {
  sci_on(GetParam(), Sci::kTe | Sci::kTcie);
  EXPECT_TRUE(up()) << "TC is set from reset";
  read(sr(), 2);
  write(dr(), 2, 'c');
  EXPECT_FALSE(up());
  EXPECT_EQ(board.next_interrupt_event(), kFrame);
  EXPECT_TRUE(up(kFrame));
  write(cr1(), 2, Sci::kTe, kFrame);  // enable off: the request drops
  EXPECT_FALSE(up(kFrame));
  EXPECT_EQ(board.next_interrupt_event(), kNever);
}

TEST_P(SciRequestTest, RieFollowsRdrfAndOverrunIlieNeverRaises) {
  sci_on(GetParam(), Sci::kRe | Sci::kRie);
  EXPECT_FALSE(up());
  EXPECT_EQ(board.next_interrupt_event(), kNever);
  board.sci(GetParam()).queue_rx(std::vector<std::uint8_t>{'x'}, 0);
  EXPECT_EQ(board.next_interrupt_event(), kFrame) << "the frame ends";
  EXPECT_FALSE(up(kFrame - 1));
  EXPECT_TRUE(up(kFrame));
  read(dr(), 2, kFrame);  // a data read without the status read clears nothing
  EXPECT_TRUE(up(kFrame));
  EXPECT_EQ(read(sr(), 2, kFrame) & Sci::kRdrf, Sci::kRdrf);
  EXPECT_EQ(read(dr(), 2, kFrame), 'x');
  EXPECT_FALSE(up(kFrame));

  // Two bytes unread: OR beside RDRF; one status read, data read clears both.
  board.sci(GetParam()).queue_rx(std::vector<std::uint8_t>{'y', 'z'}, 2 * kFrame);
  EXPECT_TRUE(up(3 * kFrame));
  EXPECT_EQ(read(sr(), 2, 4 * kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kRdrf | Sci::kOr);
  EXPECT_EQ(read(dr(), 2, 4 * kFrame), 'y');
  EXPECT_FALSE(up(4 * kFrame));
  // A status read ahead of the overrun: the data read clears RDRF, and OR
  // alone keeps the request up until its own pair.
  board.sci(GetParam()).queue_rx(std::vector<std::uint8_t>{'u', 'v'}, 4 * kFrame);
  EXPECT_EQ(read(sr(), 2, 5 * kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kRdrf);
  EXPECT_EQ(read(dr(), 2, 6 * kFrame), 'u');
  EXPECT_EQ(read(sr(), 2, 6 * kFrame) & (Sci::kRdrf | Sci::kOr), Sci::kOr);
  EXPECT_TRUE(up(6 * kFrame));
  read(dr(), 2, 6 * kFrame);
  EXPECT_FALSE(up(6 * kFrame));

  // ILIE: the model never sets IDLE, so a line gone idle raises nothing.
  write(cr1(), 2, Sci::kRe | Sci::kIlie, 6 * kFrame);
  board.sci(GetParam()).queue_rx(std::vector<std::uint8_t>{'w'}, 7 * kFrame);
  EXPECT_FALSE(up(12 * kFrame));
}

INSTANTIATE_TEST_SUITE_P(Channels, SciRequestTest, ::testing::Values(1u, 2u));

// The SCI level in QDSCI_IL reaches the controller through the UIMB.
TEST_F(InterruptTest, LevelRoutingThroughQdsciIlAndTheUimb) {
  struct Case {
    unsigned imb_level;
    std::uint32_t sipend;  // with TDRE set and TIE on
  };
  const Case cases[] = {{0, lvl(0)}, {3, lvl(3)}, {7, lvl(7)}, {8, 0}, {31, 0}};
  for (const Case& c : cases) {
    board.reset();
    sci_on(1, Sci::kTe | Sci::kTie, c.imb_level);
    write(kSimask, 4, 0xFFFF0000);
    EXPECT_EQ(read(kSipend, 4), c.sipend) << "IMB level " << c.imb_level;
    EXPECT_EQ(up(), c.sipend != 0) << "IMB level " << c.imb_level;
  }
  // Moving the level moves the pending bit; masking it drops the request.
  write(kQdsciIl, 2, 5 << 8);
  EXPECT_EQ(read(kSipend, 4), lvl(5));
  EXPECT_EQ(read(kSivec, 4), 0x2C000000u);
  write(kSimask, 4, ~lvl(5));
  EXPECT_FALSE(up());
  EXPECT_EQ(board.next_interrupt_event(), kNever) << "a masked level raises nothing";
  // Both channels share the level: the second keeps it up when the first drops.
  write(kSimask, 4, lvl(5));
  sci_on(2, Sci::kTe | Sci::kTcie, 5);
  write(board.sci(1).base() + 2, 2, Sci::kTe);
  EXPECT_TRUE(up());
  write(board.sci(2).base() + 2, 2, Sci::kTe);
  EXPECT_FALSE(up());
}

TEST_F(InterruptTest, RestoreBringsBackTheRequestAndTheControllerState) {
  sci_on(1, Sci::kRe | Sci::kRie);
  write(kSiel, 4, 0x80000000);
  board.sci(1).queue_rx(std::vector<std::uint8_t>{'q'}, 0);
  ASSERT_TRUE(up(kFrame));
  const Board::State pending = board.save();

  read(0x30500C, 2, kFrame);
  read(0x30500E, 2, kFrame);
  write(kSimask, 4, 0, kFrame);
  write(kQdsciIl, 2, 6 << 8, kFrame);
  ASSERT_FALSE(up(kFrame));
  const Board::State quiet = board.save();

  board.restore(pending);
  EXPECT_TRUE(up(kFrame));
  EXPECT_EQ(read(kSipend, 4, kFrame), lvl(3));
  EXPECT_EQ(read(kSiel, 4, kFrame), 0x80000000u);
  board.restore(quiet);
  EXPECT_FALSE(up(kFrame));
  EXPECT_EQ(read(kSipend, 4, kFrame), 0u);
  EXPECT_EQ(read(kSimask, 4, kFrame), 0u);
  EXPECT_EQ(read(kQdsciIl, 2, kFrame), 0x0600u);
}

}  // namespace
}  // namespace mpc555

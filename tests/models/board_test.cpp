// The board's bus map: every bring-up register at its address and width,
// faults around them, the MMIO regions, reset and snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/board.hpp"

namespace mpc555 {
namespace {

struct Recorder : BusObserver {
  std::vector<BusEvent> events;
  void on_access(const BusEvent& e) override { events.push_back(e); }
};

struct Step {
  std::uint32_t addr;
  unsigned width;
  std::uint32_t value;
  std::string_view name;
};

// The bring-up sequence as the firmware writes it.
const Step kBringUp[] = {
    {0x2FC000, 4, 0x00420800, "SIUMCR"},   {0x2FC004, 4, 0x0000FF88, "SYPCR"},
    {0x2FC100, 4, 0x00400003, "BR0"},      {0x2FC104, 4, 0xFFF80022, "OR0"},
    {0x2FC108, 4, 0x00800003, "BR1"},      {0x2FC10C, 4, 0xFFF80002, "OR1"},
    {0x2FC110, 4, 0x00C00003, "BR2"},      {0x2FC114, 4, 0xFFFE0022, "OR2"},
    {0x2FC118, 4, 0x01000403, "BR3"},      {0x2FC11C, 4, 0xFFFE0FF1, "OR3"},
    {0x2FC140, 4, 0x00000000, "DMBR"},     {0x2FC144, 4, 0x00000000, "DMOR"},
    {0x2FC280, 4, 0x00010000, "SCCR"},     {0x2FC284, 4, 0x00400000, "PLPRCR"},
    {0x300000, 2, 0x0000, "DPTMCR"},       {0x300004, 2, 0xFFA0, "RAMBAR"},
    {0x305014, 2, 0x0000, "PORTQS"},       {0x305016, 2, 0x0000, "PQSPAR_DDRQS"},
    {0x306100, 2, 0x0000, "MPIOSMDR"},     {0x306102, 2, 0x0000, "MPIOSMDDR"},
    {0x306800, 2, 0x0000, "MIOS1TPCR"},    {0x380000, 2, 0x0000, "SRAMMCR"},
    {0x2FC024, 4, 0x00000000, "SGPIODT1"}, {0x2FC028, 4, 0x00000000, "SGPIODT2"},
    {0x2FC02C, 4, 0x00000000, "SGPIOCR"},  {0x2FC030, 4, 0x00000000, "EMCR"},
    {0x307F80, 4, 0x00000000, "UMCR"},
};

TEST(Board, BringUpSequenceLandsOnNamedRegisters) {
  Board board;
  Recorder rec;
  board.bus().add_observer(rec);
  Picos t = 0;
  for (const Step& s : kBringUp) {
    EXPECT_EQ(board.bus().write(s.addr, s.width, s.value, t, 0x12100), Access::Ok) << s.name;
    t += 50'000;
  }
  ASSERT_EQ(rec.events.size(), std::size(kBringUp));
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const BusEvent& e = rec.events[i];
    EXPECT_EQ(e.name, kBringUp[i].name);
    EXPECT_TRUE(e.write);
    EXPECT_EQ(e.width, kBringUp[i].width);
    EXPECT_EQ(e.status, Access::Ok);
  }
  // Each register reads back what was written, at its width.
  for (const Step& s : kBringUp) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(board.bus().read(s.addr, s.width, v, t, 0), Access::Ok) << s.name;
    EXPECT_EQ(v, s.value) << s.name;
  }
  EXPECT_EQ(board.watchdog().expiry(), kNever) << "SYPCR 0x0000FF88 turns the watchdog off";
  EXPECT_EQ(board.clock().system_hz(), 20'000'000u);
}

TEST(Board, OtherWidthsOnBringUpRegistersFault) {
  Board board;
  for (const Step& s : kBringUp) {
    std::uint32_t v = 0;
    for (unsigned w : {1u, 2u, 4u}) {
      if (w == s.width) continue;
      EXPECT_EQ(board.bus().write(s.addr, w, 0, 0, 0), Access::WidthFault) << s.name << " width " << w;
      EXPECT_EQ(board.bus().read(s.addr, w, v, 0, 0), Access::WidthFault) << s.name << " width " << w;
    }
    EXPECT_EQ(board.bus().write(s.addr + 1, 1, 0, 0, 0), Access::WidthFault) << s.name;
  }
}

TEST(Board, AddressesWithoutRegisterAreBusErrors) {
  Board board;
  Recorder rec;
  board.bus().add_observer(rec);
  const std::uint32_t holes[] = {
      0x2FC008,  // between SYPCR and SWSR
      0x2FC00C,  // ahead of SWSR
      0x2FC020, 0x2FC034, 0x2FC120, 0x2FC148, 0x2FC288,
      0x2FFFFC,  // end of the USIU block
      0x300002,  // between DPTMCR and RAMBAR
      0x305000,  // QSMCM configuration: not modeled
      0x305010, 0x305018, 0x305028, 0x306104, 0x307F84, 0x307FFC,
      0x380002,  // past SRAMMCR
      0x00500000,
  };
  for (std::uint32_t a : holes) {
    std::uint32_t v = 1;
    EXPECT_EQ(board.bus().read(a, 2, v, 0, 0), Access::BusError) << std::hex << a;
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(board.bus().write(a, 4, 0, 0, 0), Access::BusError) << std::hex << a;
  }
  EXPECT_EQ(rec.events.size(), 2 * std::size(holes)) << "faults reach the observers too";
}

TEST(Board, EveryRegisterLiesInAPageAlignedMmioRegion) {
  Board board;
  for (const MmioRegion& r : Board::mmio_regions()) {
    EXPECT_EQ(r.base % 0x1000, 0u) << r.name;
    EXPECT_EQ(r.size % 0x1000, 0u) << r.name;
  }
  auto in_region = [](std::uint32_t addr) {
    for (const MmioRegion& r : Board::mmio_regions()) {
      if (addr - r.base < r.size) return true;
    }
    return false;
  };
  for (const Step& s : kBringUp) EXPECT_TRUE(in_region(s.addr)) << s.name;
  for (std::uint32_t a : {Watchdog::kSwsr, Sci::kSci1Base, Sci::kSci2Base + 6}) EXPECT_TRUE(in_region(a));
  EXPECT_FALSE(in_region(0x3F9800));
  EXPECT_FALSE(in_region(0x06FFFF));
}

TEST(Board, SciChannelsAndNames) {
  Board board;
  EXPECT_EQ(board.sci(1).channel(), 1u);
  EXPECT_EQ(board.sci(2).channel(), 2u);
  EXPECT_THROW(board.sci(0), std::out_of_range);
  EXPECT_THROW(board.sci(3), std::out_of_range);
  const std::pair<std::uint32_t, std::string_view> names[] = {
      {0x305008, "SCC1R0"}, {0x30500A, "SCC1R1"}, {0x30500C, "SC1SR"}, {0x30500E, "SC1DR"},
      {0x305020, "SCC2R0"}, {0x305022, "SCC2R1"}, {0x305024, "SC2SR"}, {0x305026, "SC2DR"},
      {0x2FC00E, "SWSR"},
  };
  for (const auto& [addr, name] : names) {
    EXPECT_EQ(board.bus().reg_name(addr), name);
    std::uint32_t v;
    EXPECT_EQ(board.bus().peek(addr, 2, v), Access::Ok) << name;
  }
}

// A poll pass stays idle through the watchdog's service stores and no
// other store; while it services the watchdog its expiry is no event the
// loop waits for, and the skipped passes count as services.
TEST(Board, APollPassJudgedOnTheBoardsBus) {
  Board board;
  Bus& bus = board.bus();
  EXPECT_TRUE(bus.keeps_idle(Sci::kSci1Base + 4, false));
  EXPECT_TRUE(bus.keeps_idle(Watchdog::kSwsr, true));
  EXPECT_FALSE(bus.keeps_idle(Watchdog::kSypcr, true));
  EXPECT_FALSE(bus.keeps_idle(Sci::kSci1Base + 6, true));
  EXPECT_EQ(bus.next_unheld_event(), kNever) << "the serial channels are quiet; the watchdog counts";
  ASSERT_NE(bus.next_event(), kNever);

  const Picos t = 1'000'000;
  const std::vector<PassAccess> pass{{Sci::kSci1Base + 4, 0x0180, 2, false, t},
                                     {Watchdog::kSwsr, 0x556C, 2, true, t + 50'000},
                                     {Watchdog::kSwsr, 0xAA39, 2, true, t + 100'000}};
  const Bus::PassVerdict serviced = bus.judge_pass(pass, 20);
  EXPECT_TRUE(bus.holds(serviced, board.watchdog()));
  EXPECT_EQ(bus.next_event(serviced), kNever);
  const Bus::PassVerdict polled = bus.judge_pass(std::span(pass).first(1), 20);
  EXPECT_FALSE(bus.holds(polled, board.watchdog()));
  EXPECT_EQ(bus.next_event(polled), board.watchdog().expiry());

  const std::uint64_t services = board.watchdog().services();
  bus.account_for_passes(serviced, 1000, pass);
  EXPECT_EQ(board.watchdog().services(), services + 1000);
  EXPECT_EQ(board.watchdog().expiry(), t + 100'000 + board.watchdog().count_cycles() * 50'000);
}

TEST(Board, OscillatorAndResetConfiguration) {
  Board board(8'000'000, 0x00100004);
  EXPECT_EQ(board.clock().system_hz(), 40'000'000u);
  EXPECT_EQ(board.watchdog().sypcr(), 0x00100004u);
  EXPECT_EQ(board.watchdog().expiry(), 16 * 25'000u);
  EXPECT_THROW(Board(0, std::nullopt), std::invalid_argument);
}

TEST(Board, ClockChangeReachesTheWatchdog) {
  Board board;
  ASSERT_EQ(board.bus().write(Watchdog::kSypcr, 4, (1000u << 16) | Watchdog::kSwe, 0, 0), Access::Ok);
  ASSERT_EQ(board.bus().write(Clock::kPlprcr, 4, 0x00900000, 25'000'000, 0), Access::Ok);
  EXPECT_EQ(board.watchdog().expiry(), 25'000'000u + 12'500'000u);
}

TEST(Board, ResetRestoresEveryRegisterAndRestartsTheCount) {
  Board board;
  for (const Step& s : kBringUp) ASSERT_EQ(board.bus().write(s.addr, s.width, s.value, 0, 0), Access::Ok);
  board.sci(1).queue_rx(std::vector<std::uint8_t>{'q'}, 0);
  board.reset(1'000'000);
  std::uint32_t v = 0;
  ASSERT_EQ(board.bus().read(0x2FC000, 4, v, 1'000'000, 0), Access::Ok);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(board.bus().read(0x2FC004, 4, v, 1'000'000, 0), Access::Ok);
  EXPECT_EQ(v, Watchdog::kSypcrReset);
  EXPECT_EQ(board.watchdog().expiry(), 1'000'000 + 0xFFFFULL * 2048 * 50'000);
  EXPECT_EQ(board.sci(1).rx_queued(), 1u) << "the byte on the line waits for the receiver";
}

TEST(Board, RestoreBringsBackEveryModel) {
  Board board;
  std::vector<std::string> notices;
  board.sci(1).set_notice_handler([&](Picos, std::string_view t) { notices.emplace_back(t); });
  ASSERT_EQ(board.bus().write(0x305008, 2, 65, 0, 0), Access::Ok);
  ASSERT_EQ(board.bus().write(0x30500A, 2, Sci::kTe | Sci::kRe, 0, 0), Access::Ok);
  const Board::State saved = board.save();

  ASSERT_EQ(board.bus().write(0x2FC000, 4, 0x11111111, 1, 0), Access::Ok);
  ASSERT_EQ(board.bus().write(0x2FC004, 4, 0x0000FF88, 1, 0), Access::Ok);
  ASSERT_EQ(board.bus().write(0x2FC284, 4, 0x00900000, 1, 0), Access::Ok);
  ASSERT_EQ(board.bus().write(0x2FC00E, 2, 0x556C, 1, 0), Access::Ok);
  ASSERT_EQ(board.bus().write(0x2FC00E, 2, 0xAA39, 1, 0), Access::Ok);
  board.sci(1).queue_rx(std::vector<std::uint8_t>{'a', 'b'}, 1);
  board.bus().advance(3'000'000'000);

  board.restore(saved);
  std::uint32_t v = 1;
  ASSERT_EQ(board.bus().peek(0x2FC000, 4, v), Access::Ok);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(board.watchdog().sypcr(), Watchdog::kSypcrReset);
  EXPECT_EQ(board.watchdog().services(), 0u);
  EXPECT_EQ(board.clock().system_hz(), 20'000'000u);
  EXPECT_EQ(board.sci(1).rx_queued(), 0u);
  ASSERT_EQ(board.bus().peek(0x30500C, 2, v), Access::Ok);
  EXPECT_EQ(v, Sci::kTdre | Sci::kTc);

  // The models are the same objects: handlers and the map still work.
  notices.clear();
  ASSERT_EQ(board.bus().write(0x30500E, 2, 'x', 10, 0), Access::Ok);
  EXPECT_EQ(notices.size(), 1u);
  ASSERT_EQ(board.bus().write(0x2FC004, 4, 0x0000FF88, 10, 0), Access::Ok);
  EXPECT_EQ(board.watchdog().sypcr(), 0x0000FF88u) << "the write-once state came back too";
}

}  // namespace
}  // namespace mpc555

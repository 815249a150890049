// The SCI driver's edge cases, through calls into the shipped image where
// the greeting loop does not reach them.
#include <regex>

#include "console.hpp"

namespace fwtest {
namespace {

class Driver : public ConsoleCalls, public testing::Test {
 protected:
  void SetUp() override { start(); }
};

TEST_F(Driver, PutsOfAnEmptyStringMakesNoAccessAtAll) {
  put_string(m(), scratch(m()), {});
  rec->bus.clear();
  call(m(), "serial::puts", {scratch(m())});
  EXPECT_TRUE(rec->bus.empty()) << rec->bus.size() << " accesses, first " << rec->bus.front();
}

struct PutsCase {
  const char* name;
  Bytes text;
  Bytes wire;
};
void PrintTo(const PutsCase& c, std::ostream* os) { *os << c.name; }
class DriverPuts : public ConsoleCalls, public testing::TestWithParam<PutsCase> {
 protected:
  void SetUp() override { start(); }
};
const PutsCase kPuts[] = {
    {"lf_becomes_cr_lf", bytes("a\nb"), bytes("a\r\nb")},
    {"cr_lf_becomes_cr_cr_lf", bytes("a\r\nb"), bytes("a\r\r\nb")},
    {"cr_alone_unchanged", bytes("\r"), bytes("\r")},
    {"high_bytes_unchanged", {0x80, 0xFF, 0x7F}, {0x80, 0xFF, 0x7F}},
    {"no_line_end_appended", bytes("ok"), bytes("ok")},
};
INSTANTIATE_TEST_SUITE_P(Cases, DriverPuts, testing::ValuesIn(kPuts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DriverPuts, SendsEachByteAfterItsOwnTransmitWait) {
  put_string(m(), scratch(m()), GetParam().text);
  call(m(), "serial::puts", {scratch(m())});
  EXPECT_EQ(rec->sent(1), GetParam().wire);
  EXPECT_TRUE(rec->sent(2).empty());
  const std::string waits = rec->waits(1);
  EXPECT_TRUE(std::regex_match(waits, std::regex("^((Sab)+W){" + std::to_string(GetParam().wire.size()) + "}$")))
      << waits;
}

TEST_F(Driver, PutchTranslatesOnlyLineFeed) {
  call(m(), "serial::putch", {0x0D});
  EXPECT_EQ(rec->sent(1), Bytes{0x0D});
  rec->bus.clear();
  call(m(), "serial::putch", {0x0A});
  EXPECT_EQ(rec->sent(1), (Bytes{0x0D, 0x0A}));
  EXPECT_TRUE(std::regex_match(rec->waits(1), std::regex("^(Sab)+W(Sab)+W$"))) << rec->waits(1);
}

TEST_F(Driver, PutcharReturnsZeroAndWritesTheByteZeroExtended) {
  EXPECT_EQ(call(m(), "serial::putchar", {0xFF}), 0u);
  ASSERT_FALSE(rec->bus.empty());
  EXPECT_EQ(rec->bus.back(), (Access{true, kSci[1] + kDr, 2, 0x00FF, rec->bus.back().name}));
}

TEST_F(Driver, ClearWatchdogWritesTheTwoKeysAndNothingElse) {
  call(m(), "serial::ClearWatchdog");
  ASSERT_EQ(rec->bus.size(), 2u);
  EXPECT_EQ(rec->bus[0], (Access{true, kSwsr, 2, 0x556C, rec->bus[0].name}));
  EXPECT_EQ(rec->bus[1], (Access{true, kSwsr, 2, 0xAA39, rec->bus[1].name}));
}

TEST_F(Driver, InitComWritesControl0ThenControl1OfTheChosenChannelOnly) {
  const std::pair<std::uint32_t, unsigned> cases[] = {{0, 1}, {1, 2}, {2, 2}, {255, 2}};
  for (const auto& [port, channel] : cases) {
    rec->bus.clear();
    call(m(), "serial::InitCom", {port});
    const std::vector<Access> expected = {
        {true, kSci[channel] + kSccr0, 2, 0x0041, ""},
        {true, kSci[channel] + kSccr1, 2, 0x000C, ""},
    };
    ASSERT_EQ(rec->bus.size(), 2u) << "port " << port;
    for (int i = 0; i < 2; ++i) {
      rec->bus[i].name.clear();
      EXPECT_EQ(rec->bus[i], expected[i]) << "port " << port;
    }
  }
}

TEST_F(Driver, KbhitIsOneWithNothingReceivedAndLeavesAWaitingByte) {
  EXPECT_EQ(call(m(), "serial::kbhit"), 1u);
  EXPECT_EQ(rec->waits(1), "abS");
  const Bytes key = {0x00};
  m().queue_rx(1, key);
  pass_time_in_calls(m(), 2 * frame_time(m()));
  rec->bus.clear();
  EXPECT_EQ(call(m(), "serial::kbhit"), 0u);
  EXPECT_EQ(call(m(), "serial::kbhit"), 0u) << "kbhit leaves the byte in place";
  EXPECT_EQ(call(m(), "serial::GetSByte"), 0x00u);
  EXPECT_EQ(rec->waits(1), "abSabSabSR") << "two kbhit passes, then one single GetSByte pass";
  EXPECT_EQ(call(m(), "serial::kbhit"), 1u);
}

TEST_F(Driver, GetSByteReturnsWhatItLeavesInSByteWithNoReservedValue) {
  for (std::uint8_t value : {0x00, 0xFF, 0x0D, 0x41}) {
    m().write8(addr("serial::SByte"), static_cast<std::uint8_t>(~value));
    const Bytes key = {value};
    m().queue_rx(1, key);
    EXPECT_EQ(call(m(), "serial::GetSByte"), value);
    EXPECT_EQ(m().read8(addr("serial::SByte")), value);
  }
}

TEST_F(Driver, IoportOneMovesEveryConsoleOperationToSci2) {
  m().write16(addr("serial::ioport"), 1);
  put_string(m(), scratch(m()), bytes("A\nB"));
  call(m(), "serial::puts", {scratch(m())});
  call(m(), "serial::putch", {'C'});
  EXPECT_EQ(call(m(), "serial::kbhit"), 1u);
  const Bytes key = {'z'};
  m().queue_rx(2, key);
  EXPECT_EQ(call(m(), "serial::GetSByte"), 'z');
  EXPECT_EQ(rec->sent(2), bytes("A\r\nBC"));
  EXPECT_TRUE(rec->on_channel(1).empty()) << rec->on_channel(1).front();
}

}  // namespace
}  // namespace fwtest

// irq-echo through SCI1: lines typed at the full line rate come back in
// upper case after the uptime, with no byte lost, with idle skipping and
// without; the decrementer tick counts seconds.
#include <string>

#include "harness.hpp"
#include "terminal.hpp"

namespace fwtest {
namespace {

using mpc555::support::Terminal;

constexpr const char* kBanner = "\r\n irq-echo\r\n";

std::uint32_t read_u32(const Machine& m, const char* symbol) { return m.read32(m.addr_of(symbol)); }

class IrqEcho : public ::testing::TestWithParam<bool> {
 protected:
  IrqEcho() : term(make_machine("irq-echo.elf", config())) {}
  static MachineConfig config() {
    MachineConfig c;
    c.skip_idle = GetParam();
    return c;
  }

  void boot() {
    const auto out = term.read_until(kBanner, 200);
    ASSERT_TRUE(out.ok()) << out.failure;
    EXPECT_EQ(out.text, kBanner);
  }
  std::uint32_t lost() { return read_u32(term.m(), "irq_echo::rx_lost"); }

  Terminal term;
};

struct EchoCase {
  const char* name;
  std::string typed;
  std::string echoed;  // after the banner, uptime 0
};

const EchoCase kEchoes[] = {
    {"upper_case", "Hello, World 1\r", "[0 s] HELLO, WORLD 1\r\n"},
    {"cr_lf_is_one_line_end", "ab\r\ncd\n", "[0 s] AB\r\n[0 s] CD\r\n"},
    {"empty_line", "\r", "[0 s] \r\n"},
    {"long_line_keeps_80", std::string(100, 'x') + "\r", "[0 s] " + std::string(80, 'X') + "\r\n"},
};

TEST_P(IrqEcho, EchoesEachLineInUpperCase) {
  boot();
  for (const EchoCase& c : kEchoes) {
    SCOPED_TRACE(c.name);
    term.send(c.typed, false);
    const auto out = term.read_until(c.echoed, 400);
    ASSERT_TRUE(out.ok()) << out.failure;
    EXPECT_EQ(out.text, c.echoed);
  }
  EXPECT_EQ(lost(), 0u);
}

// Twelve lines back to back at the line rate: the receiver keeps up while
// the echoes go out, each longer than its line.
TEST_P(IrqEcho, KeepsEveryByteAtTheFullLineRate) {
  boot();
  std::string typed, echoed;
  for (int i = 0; i < 12; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the burst";
    typed += line + "\r";
    std::string upper = line;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    echoed += "[0 s] " + upper + "\r\n";
  }
  term.send(typed, false);
  const auto out = term.read_until(echoed, 2000);
  ASSERT_TRUE(out.ok()) << out.failure;
  EXPECT_EQ(out.text, echoed);
  EXPECT_EQ(lost(), 0u);
}

// The tick counts from its due time: 2.5 s after the start the count is 2,
// and a line then says so; the same at the same time with or without
// idle skipping.
TEST_P(IrqEcho, TickCountsSeconds) {
  boot();
  mpc555::RunLimits limits;
  limits.max_time = 2'500'000 * mpc555::Picos{1'000'000};
  ASSERT_EQ(term.m().run(limits).reason, mpc555::StopReason::TimeLimit);
  EXPECT_EQ(read_u32(term.m(), "irq_echo::seconds"), 2u);
  EXPECT_EQ(read_u32(term.m(), "irq_echo::ticks"), 49u);
  term.m().take_tx(1);
  term.send("up\r", false);
  const auto out = term.read_until("[2 s] UP\r\n", 200);
  ASSERT_TRUE(out.ok()) << out.failure;
}

INSTANTIATE_TEST_SUITE_P(Skipping, IrqEcho, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "skip" : "noskip"; });

}  // namespace
}  // namespace fwtest

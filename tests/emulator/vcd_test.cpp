// The value-change dump as the usual tools read it: sigrok-cli's UART
// decoder must find every byte the board sent and received, on wires whose
// names alone tell the channels apart, at a timescale that loses nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "files.hpp"
#include "process.hpp"
#include "shell.hpp"
#include "trace/vcd_writer.hpp"

namespace emutest {
namespace {

using mpc555::Picos;
using mpc555::VcdWriter;

struct Tick {
  const char* name;
  Picos period, tick;
};
void PrintTo(const Tick& c, std::ostream* os) { *os << c.name; }

class TickTest : public ::testing::TestWithParam<Tick> {};

TEST_P(TickTest, CoarsestExactPowerOfTenElseAtMostOneNanosecond) {
  EXPECT_EQ(VcdWriter::tick_for(GetParam().period), GetParam().tick);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TickTest,
    ::testing::Values(Tick{"sys_20MHz", 50'000, 10'000}, Tick{"sys_40MHz", 25'000, 1'000},
                      Tick{"sys_10MHz", 100'000, 100'000}, Tick{"sys_1MHz", 1'000'000, 1'000'000},
                      Tick{"sys_15MHz_rounded", 66'667, 1'000}, Tick{"sys_3GHz_rounded", 333, 10},
                      Tick{"sys_5GHz", 200, 100}),
    [](const auto& info) { return std::string(info.param.name); });

using mpc555::support::read_file;

// Bytes that sigrok-cli's UART decoder (8N1) finds on `wire`.
std::string sigrok_uart(const std::string& vcd, const std::string& wire, unsigned baud) {
  const std::string command = "timeout 60 sigrok-cli -I vcd -i '" + vcd + "' -P uart:rx=" + wire +
                              ":baudrate=" + std::to_string(baud) + " -A uart=rx-data 2>&1";
  const mpc555::support::CommandOutput run = mpc555::support::command_output(command);
  if (!run.started) return "popen failed";
  const std::string& text = run.text;
  const int status = run.status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << command << " failed (scripts/install-deps installs sigrok-cli):\n" << text;
  std::string bytes;
  const std::regex row("uart-1: ([0-9A-F]{2})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
    bytes += static_cast<char>(std::stoi((*it)[1].str(), nullptr, 16));
  }
  return bytes;
}

struct Capture {
  const char* name;
  const char* osc;
  unsigned baud;          // system clock / 2080
  const char* timescale;  // as the header states it
};
void PrintTo(const Capture& c, std::ostream* os) { *os << c.name; }

class SigrokTest : public ::testing::TestWithParam<Capture> {};

TEST_P(SigrokTest, UartDecoderFindsEveryByteOnUniquelyNamedWires) {
  const std::string vcd = (std::filesystem::temp_directory_path() /
                           ("mpc555-vcd-" + std::to_string(::getpid()) + "-" + GetParam().name + ".vcd"))
                              .string();
  const std::string input = "k\x7f";
  const Result r = run_emu({"--osc", GetParam().osc, "--vcd", vcd, "--max-time", "1s",
                            std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf"},
                           input);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string greetings;  // one at the start and one after each key
  for (int i = 0; i < 3; ++i) greetings += "\r\n Hello World!";
  ASSERT_EQ(r.out, greetings);
  const std::string text = read_file(vcd);
  EXPECT_NE(text.find(std::string("$timescale ") + GetParam().timescale + " $end"), std::string::npos) << text;
  std::set<std::string> names;
  const std::regex var("\\$var wire 1 \\S+ (\\S+) \\$end");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), var); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(names.insert((*it)[1].str()).second) << "wire named twice: " << (*it)[1];
  }
  EXPECT_EQ(names, (std::set<std::string>{"sci1_txd", "sci1_rxd", "sci2_txd", "sci2_rxd"}));

  EXPECT_EQ(sigrok_uart(vcd, "sci1_txd", GetParam().baud), r.out);
  EXPECT_EQ(sigrok_uart(vcd, "sci1_rxd", GetParam().baud), input);
  EXPECT_EQ(sigrok_uart(vcd, "sci2_txd", GetParam().baud), "");
  std::filesystem::remove(vcd);
}

// 4 MHz: the 50 ns clock makes exact 10 ns ticks; 3 MHz: a 66.667 ns clock,
// edges rounded to the nanosecond.
INSTANTIATE_TEST_SUITE_P(Table, SigrokTest,
                         ::testing::Values(Capture{"osc_4MHz", "4000000", 9615, "10ns"},
                                           Capture{"osc_3MHz", "3000000", 7212, "1ns"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emutest

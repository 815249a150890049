// A run whose input has ended ends as "input ended" only where nothing but
// new input could end the firmware's wait; a wait that a model event ends
// (a watchdog expiry, a frame in flight) goes on to it. Skipping idle
// passes must not change where or how a run ends.
#include <cstdio>

#include "guest.hpp"
#include "process.hpp"

namespace emutest {
namespace {

struct EndCase {
  const char* name;
  const char* image;
  const char* entry;     // symbol of the start address, or nullptr for the image's
  const char* sypcr;     // SYPCR from reset, or nullptr for the default (longest count)
  int code;              // exit code
  const char* starts;    // the end line on standard error starts so
  const char* holds = "";  // and holds this
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

std::string address(const std::string& image, const char* symbol) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(guest_image(image)->find(symbol)->addr));
  return text;
}

Result play(const EndCase& c, bool skip) {
  std::vector<std::string> args = {"--max-time", "30s"};
  if (!skip) args.push_back("--no-idle-skip");
  if (c.sypcr) {
    args.push_back("--sypcr");
    args.push_back(c.sypcr);
  }
  if (c.entry) {
    args.push_back("--pc");
    args.push_back(address(c.image, c.entry));
  }
  args.push_back(guest_path(c.image));
  return run_emu(args, "", false, std::chrono::seconds(60));  // standard input closed at once
}

class InputEnded : public ::testing::TestWithParam<EndCase> {};

TEST_P(InputEnded, EndsAlikeWithAndWithoutSkipping) {
  const EndCase& c = GetParam();
  const Result skipped = play(c, true);
  const Result full = play(c, false);
  ASSERT_FALSE(skipped.timed_out || full.timed_out);
  EXPECT_EQ(skipped.code, c.code) << skipped.err;
  EXPECT_EQ(skipped.err.rfind(std::string("mpc555-emu: ") + c.starts, 0), 0u) << skipped.err;
  EXPECT_NE(skipped.err.find(c.holds), std::string::npos) << skipped.err;
  EXPECT_EQ(full.code, skipped.code);
  EXPECT_EQ(full.err, skipped.err);  // the same message, virtual end time and instruction count
  EXPECT_EQ(full.out, skipped.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputEnded,
    ::testing::Values(
        // The watchdog is on from reset with its longest count.
        EndCase{"spin_without_service", "guest-lib.elf", "spin", nullptr, 4, "watchdog timeout at pc 0x",
                " after 6.71"},
        // With the watchdog off nothing but input can end a branch to self.
        EndCase{"spin_watchdog_off", "guest-lib.elf", "spin", "0xFFFFFF03", 0, "input ended and output drained at "},
        // A shorter count (0.42 s): every pass of this wait runs without skipping.
        EndCase{"receive_wait_without_service", "guest-lib.elf", "wait_noservice", "0x0FFFFF07", 4,
                "watchdog timeout at pc 0x"},
        EndCase{"receive_wait_serviced", "guest-lib.elf", "wait_service", nullptr, 0,
                "input ended and output drained at "},
        EndCase{"transmit_then_wait", "guest-console.elf", nullptr, nullptr, 0, "input ended and output drained at "},
        // A poll that only a decrementer a second ahead ends: its interrupt
        // is due, so input's end does not end the run before it.
        EndCase{"poll_until_decrementer", "guest-vectors.elf", "tick_wait", "0xFFFFFF03", 0,
                "input ended and output drained at 1.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The greeting goes out in full before the run ends: the frames still in
// flight when the firmware starts to wait are events it waits for.
TEST(InputEnded, OutputInFlightGoesOutFirst) {
  const Result r = play(EndCase{"", "guest-console.elf", nullptr, nullptr, 0, ""}, true);
  EXPECT_EQ(r.out, "hi\r\n");
}

}  // namespace
}  // namespace emutest

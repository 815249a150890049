// Where the console meets the user's terminal programs: --pty-hold keeps the
// board at reset until a client opens the pseudo-terminal, an SCI2
// pseudo-terminal keeps a piped run alive only while a client has it open,
// and standard error says once where SCI1 is and how to quit.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

#include <regex>
#include <thread>

#include "process.hpp"

namespace emutest {
namespace {

using namespace std::chrono_literals;

const std::string kHello = std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf";
const std::string kGreeting = "\r\n Hello World!";

// Virtual time of the summary line ("... at 0.123456 s ...").
double summary_seconds(const std::string& err) {
  std::smatch m;
  return std::regex_search(err, m, std::regex("at ([0-9]+\\.[0-9]{6}) s")) ? std::stod(m[1].str()) : -1;
}

// A client that opens the line late and, as picocom and screen do, drops
// what waited in it: with the board held it still sees the first greeting
// from its first byte, and the board's time starts only then.
TEST(PtyHold, ClientOpeningLateSeesTheGreetingFromItsFirstByte) {
  Emu emu({"--pty-hold", "--max-time", "60s", kHello});
  const std::string path = emu.pty_path(1);
  ASSERT_NE(path, "") << emu.err_until("x", 0ms);
  EXPECT_NE(emu.err_until("stays at reset"), "");
  std::this_thread::sleep_for(1s);
  const int tty = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(::tcflush(tty, TCIFLUSH), 0);
  const std::string got = read_until(tty, kGreeting);
  ::close(tty);
  EXPECT_EQ(got, kGreeting);
  emu.signal(SIGTERM);
  EXPECT_EQ(emu.exit_code(), 0);
  const double t = summary_seconds(emu.err_until("quit at"));
  EXPECT_GE(t, 0.0);
  EXPECT_LT(t, 0.8) << "the board ran before the client came";
}

TEST(PtyHold, SignalWhileHeldQuitsAtReset) {
  Emu emu({"--pty-hold", kHello});
  ASSERT_NE(emu.pty_path(1), "");
  std::this_thread::sleep_for(200ms);  // the path is printed just before the signal handlers are set
  emu.signal(SIGTERM);
  EXPECT_EQ(emu.exit_code(), 0);
  EXPECT_NE(emu.err_until("quit at").find("quit at 0.000000 s (0 instructions"), std::string::npos)
      << emu.err_until("x", 0ms);
}

TEST(Sci2, PipedRunWithNobodyOnSci2EndsWhenInputEnds) {
  const Result r = run_emu({"--sci2", kHello}, "x", false, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kGreeting + kGreeting);
  EXPECT_NE(r.err.find("input ended and output drained"), std::string::npos) << r.err;
}

TEST(Sci2, ClientOnSci2KeepsThePipedRunUntilItLeaves) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Emu emu({"--sci2", kHello}, in[0]);
  const std::string path = emu.pty_path(2);
  ASSERT_NE(path, "");
  const int client = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::write(in[1], "x", 1), 1);
  ::close(in[1]);  // input ends
  EXPECT_EQ(emu.exit_code(500ms), -1) << "ended with a client on SCI2";
  ::close(client);
  EXPECT_EQ(emu.exit_code(), 0);
  EXPECT_NE(emu.err_until("input ended and output drained"), "");
}

// Standard error says once, before the firmware's first byte, where SCI1
// is and how to quit, and that key quits: Ctrl-] where the console is this
// terminal (raw), Ctrl-C where SCI1 is on a pseudo-terminal of its own and
// this terminal keeps its signal keys.
struct QuitNote {
  const char* name;
  std::vector<std::string> args;
  const char* note;  // a regex
  char key;
  bool sci1_here;  // the firmware's output comes to this terminal too
};

class TerminalNote : public testing::TestWithParam<QuitNote> {};

TEST_P(TerminalNote, SaysOnceWhereSci1IsAndTheKeyThatQuits) {
  std::vector<std::string> args = GetParam().args;
  args.push_back(kHello);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) exec_emu(args);
  Child child(pid);
  const std::regex note(GetParam().note);
  std::string out = read_until(master, "quits\r\n");
  if (GetParam().sci1_here) out += read_until(master, kGreeting);
  ASSERT_EQ(::write(master, &GetParam().key, 1), 1);
  out += read_until(master, "quit at");
  EXPECT_EQ(child.wait(5s), 0) << out;
  ::close(master);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, note)) << out;
  EXPECT_EQ(m.position(0), 0) << out;
  const std::string rest = m.suffix();
  EXPECT_FALSE(std::regex_search(rest, note)) << out;
  EXPECT_NE(rest.find("mpc555-emu: quit at"), std::string::npos) << out;
  EXPECT_EQ(rest.find(kGreeting) != std::string::npos, GetParam().sci1_here) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, TerminalNote,
    testing::Values(QuitNote{"on_the_terminal", {}, "mpc555-emu: SCI1 on this terminal; Ctrl-\\] quits\r\n", '\x1d', true},
                    QuitNote{"on_a_pty", {"--pty"}, "mpc555-emu: SCI1 on /dev/pts/[0-9]+; Ctrl-C here quits\r\n", '\x03', false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emutest

// mpc555-emu --gdb as a user runs it: on a terminal of its own (a
// pseudo-terminal), the quit key in every state of the stub, gdb's kill and
// board time while the firmware runs detached; with piped standard input,
// the console flowing while halted, empty input and signals.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "emulator/guest.hpp"
#include "emulator/process.hpp"
#include "gdb/rsp_client.hpp"

namespace mpc555::gdb {
namespace {

using namespace std::chrono_literals;
using emutest::Child;

const std::string kImage = std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf";
const std::string kConsole = emutest::guest_path("guest-console.elf");
const std::string kIrqEcho = std::string(MPC555_IMAGE_DIR) + "/irq-echo.elf";

// The port in the stub's "listening on 127.0.0.1:N" line, or 0.
std::uint16_t announced_port(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

// The emulator on a pseudo-terminal, and a bare protocol client.
class GdbTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
    const pid_t pid = ::forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) emutest::exec_emu({"--gdb", "0", kImage});
    child_ = std::make_unique<Child>(pid);
    read_until("listening on");  // after the terminal note
    port_ = announced_port(read_until("\n", screen_.find("listening on")));
    ASSERT_NE(port_, 0) << screen_;
  }
  void TearDown() override {
    client_.reset();
    child_.reset();
    if (master_ >= 0) ::close(master_);
  }

  // What the terminal shows until `want` has come at or after `from` (bounded).
  std::string read_until(const std::string& want, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (screen_.find(want, from) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!emutest::read_some(master_, screen_)) break;
    }
    return screen_;
  }

  void attach() {
    client_ = std::make_unique<RspClient>(port_);
    ASSERT_TRUE(client_->connected());
  }
  void detach() {
    EXPECT_EQ(client_->request("D"), "OK");
    client_.reset();  // as GDB hangs up after its detach
  }
  void press_quit_key() { ASSERT_EQ(::write(master_, "\x1d", 1), 1); }

  // Seconds of board time in the summary line "... at S s (...".
  double summary_time(const std::string& what) {
    std::smatch m;
    const std::string text = read_until("instructions");
    if (!std::regex_search(text, m, std::regex("mpc555-emu: " + what + " at ([0-9.]+) s \\("))) return -1;
    return std::stod(m[1].str());
  }

  std::unique_ptr<Child> child_;
  std::unique_ptr<RspClient> client_;
  int master_ = -1;
  std::uint16_t port_ = 0;
  std::string screen_;
};

enum class State { Waiting, Halted, Running, Detached };

class QuitKey : public GdbTerminal, public ::testing::WithParamInterface<State> {};

TEST_P(QuitKey, EndsTheRunAtOnce) {
  const State state = GetParam();
  if (state != State::Waiting) {
    attach();
    EXPECT_EQ(client_->request("?").substr(0, 3), "T05");
  }
  if (state == State::Running) client_->send("c");
  if (state == State::Detached) detach();
  if (state == State::Running || state == State::Detached) read_until("Hello World!");
  press_quit_key();
  if (state == State::Running) {
    EXPECT_EQ(client_->packet(), "W00");  // the program exited, and nothing of the machine's own is said
  }
  EXPECT_EQ(child_->wait(), 0);
  EXPECT_GE(summary_time("quit"), 0) << screen_;
  EXPECT_EQ(screen_.find("idle handler"), std::string::npos) << screen_;
}

std::string state_name(const ::testing::TestParamInfo<State>& info) {
  constexpr const char* kNames[] = {"waiting_for_a_debugger", "halted", "running", "detached"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Stub, QuitKey, ::testing::Values(State::Waiting, State::Halted, State::Running, State::Detached),
                         state_name);

// gdb's kill ends the run and says so; it does not leave the board running.
TEST_F(GdbTerminal, KillEndsTheRun) {
  attach();
  EXPECT_EQ(client_->request("?").substr(0, 3), "T05");
  client_->send("k");
  EXPECT_EQ(client_->packet(), "<eof>");
  EXPECT_EQ(child_->wait(), 0);
  EXPECT_EQ(summary_time("killed by the debugger"), 0.0) << screen_;
}

// While the firmware waits for a key with nothing due, board time follows
// real time, detached as without --gdb: it does not stand still.
TEST_F(GdbTerminal, BoardTimeGoesOnWhileDetached) {
  attach();
  detach();
  read_until("Hello World!");
  std::this_thread::sleep_for(1500ms);
  press_quit_key();
  EXPECT_EQ(child_->wait(), 0);
  EXPECT_GE(summary_time("quit"), 1.0) << screen_;
}

// mpc555-emu --gdb 0 on guest-console (unless told) with empty standard
// input and its output on pipes, and a bare protocol client on the port it
// announces.
class GdbRun : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra = {}, const std::string& image = kConsole) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<std::string> args = {"--gdb", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(image);
      emutest::exec_emu(args);
    }
    ::close(out[1]);
    ::close(err[1]);
    child_ = std::make_unique<Child>(pid);
    out_ = out[0];
    err_ = err[0];
    const std::string banner = emutest::read_until(err_, "\n");
    port_ = announced_port(banner);
    ASSERT_NE(port_, 0) << banner;
  }
  void TearDown() override {
    client_.reset();
    child_.reset();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
  }

  void attach() {
    client_ = std::make_unique<RspClient>(port_);
    ASSERT_TRUE(client_->connected());
  }
  std::string echo_address() const {
    char text[16];
    std::snprintf(text, sizeof text, "%x",
                  static_cast<unsigned>(emutest::guest_image("guest-console.elf")->find("echo")->addr));
    return text;
  }

  std::unique_ptr<Child> child_;
  std::unique_ptr<RspClient> client_;
  int out_ = -1, err_ = -1;
  std::uint16_t port_ = 0;
};

// Halted at a breakpoint, the console has moved what the firmware sent so
// far; a detach with quit lets out the bytes still in the transmitter too.
TEST_F(GdbRun, ConsoleFlowsWhileHaltedAndDetachWithQuitSendsTheRest) {
  start({"--gdb-detach", "quit"});
  attach();
  EXPECT_EQ(client_->request("Z0," + echo_address() + ",4"), "OK");
  EXPECT_EQ(client_->request("c").substr(0, 3), "T05");
  // Greeting "hi\r\n": at `echo` "\r" is in the shifter and "\n" in the
  // data register; what is out must be on standard output while halted.
  EXPECT_EQ(emutest::read_until(out_, "hi", 2s), "hi");
  EXPECT_EQ(client_->request("D"), "OK");
  client_.reset();  // as GDB hangs up after its detach
  EXPECT_EQ(child_->wait(), 0);
  EXPECT_EQ(emutest::read_until(out_, "\r\n", 2s), "\r\n");
}

// Empty standard input does not end a debugging session: the firmware's
// wait for a key lasts until the debugger interrupts it.
TEST_F(GdbRun, InputAtEndOfFileKeepsTheSessionRunning) {
  start();
  attach();
  client_->send("c");
  EXPECT_EQ(client_->packet(300ms), "<timeout>");  // not "W00": the program has not exited
  client_->send_raw("\x03");
  const std::string stop = client_->packet();
  EXPECT_TRUE(stop[0] == 'T' || stop[0] == 'S') << stop;
}

// irq-echo waiting for a key between its ticks, standard input ended:
// board time follows real time while the debugger runs the board, as with
// input live, instead of racing ahead; Ctrl-C from gdb halts that wait.
TEST_F(GdbRun, TimerWaitFollowsRealTimeWithInputEnded) {
  if (!std::filesystem::exists(kIrqEcho)) GTEST_SKIP() << kIrqEcho << " not built";
  start({}, kIrqEcho);
  attach();
  const auto begin = std::chrono::steady_clock::now();
  client_->send("c");
  std::this_thread::sleep_for(1s);
  client_->send_raw("\x03");
  EXPECT_EQ(client_->packet().substr(0, 3), "T02");
  const std::chrono::duration<double> real = std::chrono::steady_clock::now() - begin;
  client_->send("qRcmd," + to_hex("info"));
  const auto text = parse_hex_bytes(client_->packet().substr(1));
  ASSERT_TRUE(text);
  std::smatch m;
  const std::string info(text->begin(), text->end());
  ASSERT_TRUE(std::regex_search(info, m, std::regex("virtual time ([0-9.]+) s"))) << info;
  const double board = std::stod(m[1].str());
  EXPECT_LE(board, real.count() + 0.1) << info;  // its banner alone may run ahead, by a few frames
  EXPECT_GT(board, 0.05) << info;
}

// A signal ends the run while the stub holds the board halted, before and
// after a debugger attached.
TEST_F(GdbRun, SigtermEndsTheRunWhileHalted) {
  for (bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "waiting for a debugger");
    start();
    if (attached) {
      attach();
      const std::string halted = client_->request("?");
      EXPECT_TRUE(halted[0] == 'T' || halted[0] == 'S') << halted;
    }
    ::kill(child_->pid(), SIGTERM);
    EXPECT_EQ(child_->wait(), 0);
    EXPECT_NE(emutest::read_until(err_, "quit", 2s).find("mpc555-emu: quit"), std::string::npos);
    TearDown();
  }
}

}  // namespace
}  // namespace mpc555::gdb

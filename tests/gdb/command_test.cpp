// mpc555-emu --gdb on a terminal of its own (a pseudo-terminal), as a user
// runs it: the quit key in every state of the stub, gdb's kill, and board
// time while the firmware runs detached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "gdb/packet.hpp"

namespace mpc555::gdb {
namespace {

using namespace std::chrono_literals;

const std::string kImage = std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf";

// The emulator on a pseudo-terminal, and a bare protocol client.
class GdbTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execl(MPC555_EMU, MPC555_EMU, "--gdb", "0", kImage.c_str(), nullptr);
      ::_exit(127);
    }
    std::smatch m;
    read_until("listening on");  // after the terminal note
    const std::string banner = read_until("\n", screen_.find("listening on"));
    ASSERT_TRUE(std::regex_search(banner, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) << banner;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // What the terminal shows until `want` has come at or after `from` (bounded).
  std::string read_until(const std::string& want, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (screen_.find(want, from) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return screen_;
  }
  // The exit code, or -1 if the emulator has not ended within the bound.
  int wait_exit() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  void attach() {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  void send(std::string_view payload) {
    const std::string bytes = encode(payload);
    ASSERT_EQ(::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next packet's payload (acks skipped, packets acked), "<eof>" or "<timeout>".
  std::string packet() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (; pos_ < buffer_.size(); ++pos_) {
        auto e = decoder_.push(buffer_[pos_]);
        if (e && e->kind == Event::Kind::Packet) {
          ++pos_;
          [[maybe_unused]] const auto n = ::send(sock_, "+", 1, MSG_NOSIGNAL);
          return e->payload;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{sock_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
      char chunk[1024];
      const ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n <= 0) return "<eof>";
      buffer_.assign(chunk, static_cast<std::size_t>(n));
      pos_ = 0;
    }
  }
  std::string request(std::string_view payload) {
    send(payload);
    return packet();
  }
  void press_quit_key() { ASSERT_EQ(::write(master_, "\x1d", 1), 1); }

  // Seconds of board time in the summary line "... at S s (...".
  double summary_time(const std::string& what) {
    std::smatch m;
    const std::string text = read_until("instructions");
    if (!std::regex_search(text, m, std::regex("mpc555-emu: " + what + " at ([0-9.]+) s \\("))) return -1;
    return std::stod(m[1].str());
  }

  pid_t pid_ = -1;
  int master_ = -1, sock_ = -1;
  std::uint16_t port_ = 0;
  std::string screen_;
  Decoder decoder_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

enum class State { Waiting, Halted, Running, Detached };

class QuitKey : public GdbTerminal, public ::testing::WithParamInterface<State> {};

TEST_P(QuitKey, EndsTheRunAtOnce) {
  const State state = GetParam();
  if (state != State::Waiting) {
    attach();
    EXPECT_EQ(request("?").substr(0, 3), "T05");
  }
  if (state == State::Running) send("c");
  if (state == State::Detached) {
    EXPECT_EQ(request("D"), "OK");
    ::close(sock_);
    sock_ = -1;
  }
  if (state == State::Running || state == State::Detached) read_until("Hello World!");
  press_quit_key();
  if (state == State::Running) {
    EXPECT_EQ(packet(), "W00");  // the program exited, and nothing of the machine's own is said
  }
  EXPECT_EQ(wait_exit(), 0);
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
  EXPECT_EQ(request("?").substr(0, 3), "T05");
  send("k");
  EXPECT_EQ(packet(), "<eof>");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(summary_time("killed by the debugger"), 0.0) << screen_;
}

// While the firmware waits for a key with nothing due, board time follows
// real time, detached as without --gdb: it does not stand still.
TEST_F(GdbTerminal, BoardTimeGoesOnWhileDetached) {
  attach();
  EXPECT_EQ(request("D"), "OK");
  ::close(sock_);
  sock_ = -1;
  read_until("Hello World!");
  std::this_thread::sleep_for(1500ms);
  press_quit_key();
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_GE(summary_time("quit"), 1.0) << screen_;
}

}  // namespace
}  // namespace mpc555::gdb

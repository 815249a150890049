#pragma once
// The stub over a real socket for tests: a Machine on an image with
// serve() on its own thread and a bare protocol client (GdbStub), and a
// real gdb-multiarch in batch mode against it (GdbSession).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cpu/machine.hpp"
#include "gdb/packet.hpp"
#include "gdb/rsp_client.hpp"
#include "gdb/server.hpp"
#include "shell.hpp"

namespace mpc555::gdb {

inline const std::string kHelloRam = std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf";
inline constexpr auto kReplyTimeout = std::chrono::seconds(20);  // a bound against hangs, never a speed check

inline std::string hex32(std::uint32_t v) {
  std::string s;
  append_hex32(s, v);
  return s;
}

// The value of register `reg` in an expedited stop reply ("T05...40:003fa004;...").
inline std::optional<std::uint32_t> stop_reg(const std::string& reply, unsigned reg) {
  char key[8];
  std::snprintf(key, sizeof key, "%02x:", reg);
  const auto at = reply.find(key);
  if (at == std::string::npos) return std::nullopt;
  return parse_hex32(reply.substr(at + 3, 8));
}

// A Machine on an image (hello-ram unless told) with serve() on its own thread.
class GdbStub : public ::testing::Test {
 protected:
  explicit GdbStub(std::string image = kHelloRam, MachineConfig config = {})
      : image_(std::move(image)), config_(config) {}

  void SetUp() override {
    if (!std::filesystem::exists(image_)) GTEST_SKIP() << image_ << " not built";
    machine_ = std::make_unique<Machine>(std::make_shared<const Image>(Image::load(image_)), config_);
    // What a console with no key pressed does: block until a stop request;
    // and its quit key, which the fixture presses when it is done.
    machine_->set_idle_handler([this](Machine& m, Picos next_event) {
      if (next_event == kNever) {
        std::lock_guard lock(idle_mutex_);
        idle_seen_ = true;
        idle_cv_.notify_all();
      }
      if (!quit_ && next_event == kNever) {
        pollfd p{m.wake_fd(), POLLIN, 0};
        ::poll(&p, 1, -1);
      }
      return !quit_;
    });
  }

  void TearDown() override {
    client_.reset();  // a hang-up ends a quit_on_detach session
    if (server_.valid() && server_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      quit_ = true;  // ... the console's quit ends any other
      machine_->request_stop();
    }
    if (server_.valid() && server_.wait_for(kReplyTimeout) != std::future_status::ready) {
      if (server_.wait_for(kReplyTimeout) != std::future_status::ready) {
        // The future would wait for ever in its destructor: fail now instead.
        std::fprintf(stderr, "serve() did not return\n");
        std::abort();
      }
    }
  }

  // serve() on its own thread, listening on a free port.
  void listen(bool quit_on_detach = true) {
    auto port = std::make_shared<std::promise<std::uint16_t>>();
    auto port_future = port->get_future();
    options_.quit_on_detach = quit_on_detach;
    options_.announce = [port](const std::string& line) {
      port->set_value(static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1))));
    };
    server_ = std::async(std::launch::async, [this] { return serve(*machine_, options_); });
    ASSERT_EQ(port_future.wait_for(kReplyTimeout), std::future_status::ready);
    port_ = port_future.get();
  }

  // ... and the test's client attached.
  void start(bool quit_on_detach = true) {
    listen(quit_on_detach);
    client_ = std::make_unique<RspClient>(port_);
    ASSERT_TRUE(client_->connected());
  }

  // serve()'s result once the session has ended.
  int result() {
    if (server_.wait_for(kReplyTimeout) != std::future_status::ready) return -1;
    return server_.get();
  }

  std::uint32_t addr(std::string_view symbol) const { return machine_->addr_of(symbol); }

  const std::string image_;
  const MachineConfig config_;
  std::unique_ptr<Machine> machine_;
  ServerOptions options_;
  std::future<int> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<RspClient> client_;
  std::atomic<bool> quit_{false};

  // Waits (bounded) until the firmware has come to wait for input.
  bool wait_idle() {
    std::unique_lock lock(idle_mutex_);
    return idle_cv_.wait_for(lock, kReplyTimeout, [&] { return idle_seen_; });
  }
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  bool idle_seen_ = false;
};

// A real gdb-multiarch in batch mode, as an engineer would drive it.
class GdbSession : public GdbStub {
 protected:
  using GdbStub::GdbStub;

  void SetUp() override {
    GdbStub::SetUp();
    if (IsSkipped()) return;
    if (std::system("gdb-multiarch --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch not installed";
  }

  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  // Runs gdb on the image against the stub; `script` goes in as a command
  // file after the connection. Returns everything gdb printed.
  std::string run_gdb(const std::string& script) {
    const std::string path = ::testing::TempDir() + "gdb-session-" + std::to_string(::getpid()) + ".gdb";
    std::ofstream(path) << script;
    const std::string command = "timeout -k 5 120 gdb-multiarch -batch -nx -ex 'set pagination off' "
                                "-ex 'set confirm off' -ex " +
                                quote("target remote 127.0.0.1:" + std::to_string(port_)) + " -x " + quote(path) +
                                " " + quote(image_) + " 2>&1 </dev/null";
    std::string out = mpc555::support::command_output(command).text;
    std::filesystem::remove(path);
    return out;
  }

  std::string console() {
    std::lock_guard lock(console_mutex_);
    return console_;
  }
  std::mutex console_mutex_;
  std::string console_;
};

}  // namespace mpc555::gdb

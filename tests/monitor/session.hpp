#pragma once
// A terminal on the monitor's SCI1: a booted image at its first prompt
// (snapshot, restored for every case), lines typed as a user types them,
// and the replies as text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/machine.hpp"
#include "files.hpp"
#include "terminal.hpp"

namespace montest {

using mpc555::Machine;
using mpc555::MachineConfig;
using mpc555::Picos;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kFlashFree = 0x3F9800;   // monitor-flash: free SRAM
inline constexpr std::uint32_t kFlashFreeEnd = 0x3FF000;

std::shared_ptr<const mpc555::Image> image(const std::string& file);  // from the build's images
using mpc555::support::read_file;

class Session {
 public:
  // Boots `file` to its first prompt; `banner` receives what it sent.
  explicit Session(const std::string& file, MachineConfig config = {});

  Machine& m() { return terminal_.m(); }
  const std::string& banner() const { return banner_; }
  void restart() { m().restore(*ready_); }  // back to the first prompt

  // Bytes on RXD: paced (each after the monitor read the one before) or
  // back to back at the line rate.
  void send(std::string_view bytes, bool paced = true) { terminal_.send(bytes, paced); }
  // Runs until the output since the last call ends with `marker`, within
  // `frames` frame times; the output, CR LF as sent.
  std::string read_until(std::string_view marker, std::uint64_t frames = 5000);
  // Runs `frames` frame times whatever comes; the output.
  std::string run_for(std::uint64_t frames);
  // Types `line` and Enter (CR), and gives the reply between the echo's
  // line end and the next prompt, with CR LF turned into LF.
  std::string reply(const std::string& line);

  Picos frame_time() const { return terminal_.frame_time(); }

 private:
  mpc555::support::Terminal terminal_;
  std::shared_ptr<const Machine::Snapshot> ready_;
  std::string banner_;
};

// Cases on monitor-flash, booted once, each from its first prompt.
class FlashMonitor : public testing::Test {
 protected:
  static Session& flash() {
    static Session s("monitor-flash.elf");
    return s;
  }
  void SetUp() override { flash().restart(); }
  Session& s() { return flash(); }
};

std::string unix_lines(std::string text);  // CR LF to LF
std::uint32_t host_crc32(const Bytes& data);

}  // namespace montest

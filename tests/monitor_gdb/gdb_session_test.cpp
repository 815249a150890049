// A real gdb-multiarch, in batch mode as an engineer scripts it, debugging
// programs through monitor-flash's gdb link on mpc555-emu --sci2: load the
// example program and compare it, break, continue, registers, memory, a
// step and its exit; then a spinning program stopped with Ctrl-C and left
// with detach; the command line on SCI1 answering throughout. Before gdb,
// a client that leaves in the middle of a packet.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "emulator/process.hpp"
#include "files.hpp"
#include "remote_link.hpp"
#include "shell.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kMonitor = std::string(MPC555_IMAGE_DIR) + "/monitor-flash.elf";
const std::string kExample = std::string(MPC555_IMAGE_DIR) + "/example-app.elf";
const std::string kSpin = std::string(MPC555_GUEST_DIR) + "/guest-spin.elf";

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The line of the example program's source that holds `text`.
int source_line(const std::string& text) {
  std::istringstream source(mpc555::support::read_file(std::string(MPC555_SOURCE_DIR) + "/firmware/app/example.cpp"));
  std::string line;
  for (int n = 1; std::getline(source, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  return 0;
}

class GdbOnSci2 : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("gdb-multiarch --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "gdb-multiarch is not installed (scripts/install-deps installs it)";
    }
    emu_.emplace(std::vector<std::string>{"--sci2", "--pty-hold", kMonitor});
    const std::string sci1 = emu_->pty_path(1);
    sci2_ = emu_->pty_path(2);
    ASSERT_NE(sci1, "") << emu_->err_until("x", 0ms);
    ASSERT_NE(sci2_, "") << emu_->err_until("x", 0ms);
    console_ = ::open(sci1.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(console_, 0);
    EXPECT_NE(emutest::read_until(console_, "\r\n> ", 10s).find("monitor"), std::string::npos);
  }
  void TearDown() override {
    if (console_ >= 0) ::close(console_);
    if (!emu_) return;
    emu_->signal(SIGTERM);
    EXPECT_EQ(emu_->exit_code(), 0) << emu_->err_until("x", 0ms);
  }

  // Types a line on SCI1 and gives what came up to the next prompt.
  std::string type(const std::string& line) {
    const std::string keys = line + "\r";
    if (::write(console_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return "<write failed>";
    return emutest::read_until(console_, "\r\n> ", 10s);
  }

  // gdb on `program` with `script` after `set serial baud` and `target
  // remote` on SCI2; everything it printed. `killed_after`: gdb is killed
  // then, as a debugger that goes away without a word.
  std::string run_gdb(const std::string& program, const std::string& script,
                      std::optional<std::chrono::seconds> killed_after = std::nullopt) {
    const std::string path = testing::TempDir() + "monitor-gdb-" + std::to_string(::getpid()) + ".gdb";
    std::ofstream(path) << "set pagination off\nset confirm off\nset serial baud 57600\ntarget remote " << sci2_
                        << "\n" << script;
    const std::string limit = killed_after ? "-s KILL " + std::to_string(killed_after->count()) : "-k 5 120";
    const std::string command = "timeout " + limit + " gdb-multiarch -batch -nx -x " + quote(path) + " " +
                                quote(program) + " 2>&1 </dev/null";
    std::string out = mpc555::support::command_output(command).text;
    std::filesystem::remove(path);
    return out;
  }

  std::optional<emutest::Emu> emu_;
  std::string sci2_;
  int console_ = -1;
};

TEST_F(GdbOnSci2, LoadBreakStepRunToItsExitThenInterruptASpinAndDetach) {
  // A client that goes away in the middle of a packet leaves the link
  // ready for the next.
  {
    mpc555::support::PtyLink cut(sci2_);
    ASSERT_TRUE(cut.is_open());
    cut.send_raw("$m3fd000,");
  }
  std::this_thread::sleep_for(100ms);

  const int line = source_line("monitor->puti(");
  ASSERT_NE(line, 0);
  const std::string out = run_gdb(kExample, "load\ncompare-sections\nbreak example.cpp:" + std::to_string(line) + R"(
continue
info registers
x/2xw $pc
print/x $pc
stepi
print/x $pc
delete
continue
)");
  EXPECT_NE(out.find("Start address 0x003fd000"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Section \\.text, range 0x3fd000 -- 0x[0-9a-f]+: matched"))) << out;
  EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos) << out;
  EXPECT_NE(out.find("example.cpp:" + std::to_string(line)), std::string::npos) << out;
  for (const char* reg : {"r0 ", "r31 ", "pc ", "msr ", "cr ", "lr ", "ctr ", "xer "}) {
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + reg + " *0x[0-9a-f]+"))) << reg << "\n" << out;
  }
  std::smatch at, after;
  ASSERT_TRUE(std::regex_search(out, at, std::regex("\\$1 = (0x[0-9a-f]+)"))) << out;
  ASSERT_TRUE(std::regex_search(out, after, std::regex("\\$2 = (0x[0-9a-f]+)"))) << out;
  const unsigned long pc = std::stoul(at[1].str(), nullptr, 16);
  EXPECT_EQ(std::stoul(after[1].str(), nullptr, 16), pc + 4) << "stepi went somewhere else:\n" << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(at[1].str() + " <app_main[^>]*>:\\s+0x[0-9a-f]{8}\\s+0x[0-9a-f]{8}")))
      << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) exited with code 052]"), std::string::npos) << out;
  // The program's text and what g prints of its return, on SCI1.
  const std::string sci1 = emutest::read_until(console_, "returned 0000002A\r\n> ", 5s);
  EXPECT_NE(sci1.find("hello from the example program"), std::string::npos) << sci1;
  EXPECT_NE(sci1.find("returned 0000002A\r\n> "), std::string::npos) << sci1;
  EXPECT_NE(type("d.w 3fd000 4").find("003FD000  "), std::string::npos);

  // A program that never ends, stopped by gdb's Ctrl-C (the byte 0x03 on
  // the line while it runs), then left stopped.
  const std::string spin = run_gdb(kSpin, R"(load
python
import os, signal, threading
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
end
continue
print/x $pc
detach
)");
  EXPECT_NE(spin.find("Program received signal SIGINT"), std::string::npos) << spin;
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(spin, stop, std::regex("\\$1 = (0x[0-9a-f]+)"))) << spin;
  const unsigned long stopped = std::stoul(stop[1].str(), nullptr, 16);
  EXPECT_TRUE(stopped >= 0x3FA010 && stopped <= 0x3FA018) << "not stopped in the loop:\n" << spin;
  EXPECT_NE(spin.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << spin;
  const std::string regs = type("r");
  EXPECT_TRUE(std::regex_search(regs, std::regex("pc  003FA0[0-9A-F]{2}"))) << regs;
  EXPECT_NE(type("d.w 3fa000 4").find("003FA000  "), std::string::npos);
}

// A gdb killed while its program runs: the program runs on, Ctrl-C on
// SCI1 stops it (said on SCI1 too), and the next gdb finds it stopped there.
TEST_F(GdbOnSci2, AGdbThatGoesAwayWhileItsProgramRunsLeavesTheMonitorServing) {
  const std::string gone = run_gdb(kSpin, "load\ncontinue\n", 4s);
  EXPECT_NE(gone.find("Start address 0x003fa000"), std::string::npos) << gone;
  EXPECT_EQ(::write(console_, "\x03", 1), 1);
  const std::string stopped = emutest::read_until(console_, "\r\n> ", 10s);
  EXPECT_TRUE(std::regex_search(stopped, std::regex("stopped at 003FA01[0-8]\r\n> $"))) << stopped;
  EXPECT_TRUE(std::regex_search(type("r"), std::regex("pc  003FA01[0-8]")));
  const std::string next = run_gdb(kSpin, "print/x $pc\ndetach\n");
  EXPECT_TRUE(std::regex_search(next, std::regex("\\$1 = 0x3fa01[0-8]"))) << next;
  EXPECT_NE(next.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << next;
  EXPECT_NE(type("d.w 3fa000 4").find("003FA000  "), std::string::npos);
}

}  // namespace

#include "cli/ending.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/options.hpp"
#include "cli/signals.hpp"
#include "console/terminal.hpp"
#include "util/hex.hpp"

namespace mpc555::cli {

void Notes::line(const std::string& text) const {
  const char* end = RawTerminal::active() ? "\r\n" : "\n";
  std::string out = shared && shared->break_line(1) ? end : "";
  out += "mpc555-emu: " + text + end;
  std::fputs(out.c_str(), stderr);
}

bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  if (!::isatty(a) || !::isatty(b) || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

std::string Ending::summary(const std::string& what) const {
  return what + " at " + seconds_text(machine_.now()) + " (" + std::to_string(machine_.instructions()) +
         " instructions, pc " + hex32(machine_.pc()) + ")";
}

void Ending::close() {
  records_.close();
  RawTerminal::restore_now();
}

int Ending::output_failed(int error) {
  close();
  if (error != EPIPE) {
    notes_.line(summary("error: standard output: " + std::string(std::strerror(error))));
    return 1;
  }
  notes_.line(summary("standard output closed"));
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
  return 1;  // SIGPIPE blocked by the caller: still not a success
}

int Ending::stopped(const StopInfo& stop) {
  console_.flush_output();
  if (const int error = console_.output_error()) return output_failed(error);
  close();
  std::string line;
  switch (stop.reason) {
    case StopReason::TimeLimit: line = summary("time limit reached"); break;
    case StopReason::InstructionLimit: line = summary("instruction limit reached"); break;
    case StopReason::Quit:
    case StopReason::Interrupted:
      line = summary(console_.quit_requested() || QuitSignals::signalled() ? "quit" : "input ended and output drained");
      break;
    // Stops that belong to the debugger or to the emulator's function
    // calls: the emulator failed if a run ends so.
    case StopReason::Returned:
      notes_.line(summary("error: the program reached the return address of the emulator's function calls"));
      return 1;
    case StopReason::Breakpoint:
    case StopReason::Watchpoint:
    case StopReason::Step:
    case StopReason::Caught:
      notes_.line(summary("error: the run stopped at a breakpoint, watchpoint or step with no debugger"));
      return 1;
    default:
      line = (stop.message.empty() ? "stopped for no reason the CPU layer named" : stop.message) + " after " +
             seconds_text(machine_.now());
      break;
  }
  notes_.line(line);
  return stop.reason == StopReason::Interrupted ? 0 : stop.exit_code();
}

int Ending::ended_by_debugger(const std::string& why) {
  console_.flush_output();
  if (const int error = console_.output_error()) return output_failed(error);
  close();
  notes_.line(summary(why));
  return 0;
}

int Ending::detached(int exit_code) {
  console_.flush_output();
  close();
  return exit_code;
}

}  // namespace mpc555::cli

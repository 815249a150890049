#pragma once
// How a run ends: the emulator's last line on standard error and the exit
// code. Every way out but a failed standard output writes what the
// firmware sent, its transmitters' last frames included, closes the
// records (a record cut short ends the run as a failure) and gives the
// terminal its mode back before that line.
#include <string>

#include "cli/records.hpp"
#include "console/console.hpp"
#include "cpu/machine.hpp"

namespace mpc555::cli {

// Lines of the emulator's own on standard error. Where that is the
// terminal SCI1 writes to too, each starts on a line of its own (the
// firmware's text may stop in mid-line) and ends in "\r\n" while the
// terminal is raw.
struct Notes {
  Console* shared = nullptr;  // the console, when SCI1 and standard error share the terminal
  void line(const std::string& text) const;
};

// Both descriptors are one terminal (keyboard input may come from elsewhere).
bool same_terminal(int a, int b);

class Ending {
 public:
  Ending(const Machine& machine, Console& console, Records& records, const Notes& notes)
      : machine_(machine), console_(console), records_(records), notes_(notes) {}

  // The run stopped for `stop`.
  int stopped(const StopInfo& stop);
  // The user quit, or input ended and output drained.
  int quit() { return stopped(StopInfo{StopReason::Quit, 0, 0, {}}); }
  // Standard output failed with `error`. When its reader went away the run
  // ends as filters do, by SIGPIPE; any other failure lost output: exit 1.
  int output_failed(int error);
  // The debugger ended the run (gdb's kill): `why` on the last line, exit 0.
  int ended_by_debugger(const std::string& why);
  // The debugger detached with quit: what the firmware has sent goes out,
  // with no line of its own.
  int detached(int exit_code);

  // "<what> at <time> (<n> instructions, pc <pc>)"
  std::string summary(const std::string& what) const;

 private:
  void close();

  const Machine& machine_;
  Console& console_;
  Records& records_;
  const Notes& notes_;
};

}  // namespace mpc555::cli

#pragma once
// The host side of the serial lines: each SCI channel in use is wired to
// host file descriptors (the terminal, a pipe or file on standard input, a
// pseudo-terminal). The console moves sent bytes out and received bytes in,
// and as the machine's idle handler it blocks on host input while the
// firmware waits with nothing else due, so a firmware waiting for a key
// takes no host CPU.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bus/vtime.hpp"

namespace mpc555 {

class Machine;

class Console {
 public:
  struct Line {
    unsigned channel;   // 1 or 2
    int in_fd = -1;     // -1: no input
    int out_fd = -1;    // -1: output dropped
    bool paced = false;     // scripted input (a pipe or file): each byte after the previous was taken
    bool quit_key = false;  // Ctrl-] on this input ends the run (a terminal)
    // When set, the input keeps the run alive only while this says someone
    // is there (a pseudo-terminal beside scripted input: while a client has
    // it open); unset, until it ends.
    std::function<bool()> attended = {};
    // Output that must not be lost (standard output): a full pipe is
    // waited on and a failed write ends the run. Otherwise (a
    // pseudo-terminal nobody reads) what does not fit is dropped, as on
    // an open line.
    bool lossless = false;
  };

  // Sent bytes are collected and written in one call once this many are
  // there or the oldest has waited this long, and always before the
  // console waits for input: few system calls, no visible delay.
  static constexpr std::size_t kBatchBytes = 4096;
  static constexpr std::chrono::milliseconds kBatchDelay{10};

  static constexpr std::uint8_t kQuitKey = 0x1D;  // Ctrl-], as telnet's escape

  // How far virtual time may run ahead of the real time in a wait for a
  // timer, so that a steady tick wakes the host some 25 times a second.
  static constexpr Picos kTimerLead = 40 * kPicosPerSecond / 1000;

  explicit Console(Machine& machine);

  void add(const Line& line);

  // The real time a blocking wait may last: the end of the current run
  // slice, converted at one virtual second per real second.
  void set_slice_end(Picos end) { slice_end_ = end; }

  // Under a debugger the run ends when the debugger says so: ended input
  // then only stops the reading, an idle firmware is waited on (until a
  // stop request) instead of ending the run, and a wait for a timer
  // follows real time as with live input.
  void set_hold_when_input_ends(bool hold) { hold_ = hold; }

  // Moves bytes both ways without waiting; with `all` false, output only
  // as the batching above says.
  void pump(bool all = true);

  // The run is over: sent bytes go out, and so do those the firmware has
  // handed to a transmitter, the frame on the line and the byte waiting
  // behind it: each channel finishes them in board time past the stop,
  // its frames reported as they start (the VCD shows them), while the
  // machine's clock stays at the stop.
  void flush_output();

  // A line of the emulator's own is about to go to the same terminal as
  // the channel: true if the channel's output stopped in mid-line, so the
  // caller starts a new line first; from then on it counts as at a line start.
  bool break_line(unsigned channel);

  // The machine's idle handler.
  bool on_idle(Machine& machine, Picos next_event);

  bool quit_requested() const { return quit_; }
  // A lossless line's output failed: the errno of the write (EPIPE: its
  // reader went away). The run is to end.
  int output_error() const { return output_error_; }
  // Every scripted input has ended and the firmware has taken all of it,
  // and every byte sent has gone out to the host.
  bool finished();

 private:
  struct State {
    Line line;
    bool eof = false;
    bool mid_line = false;  // the last byte written out was not a line feed
    std::vector<std::uint8_t> pending;  // sent by the firmware, not yet written
    std::chrono::steady_clock::time_point pending_since;
  };
  void drain_output(State& s, bool all);
  void write_out(State& s, const std::vector<std::uint8_t>& bytes);
  void read_input(State& s);
  static bool live(const State& s) { return !s.eof && (!s.line.attended || s.line.attended()); }
  bool has_live_input() const;
  std::optional<Picos> timer_lead(Picos next_event);

  Machine& machine_;
  std::vector<State> lines_;
  Picos slice_end_ = kNever;
  Picos last_pump_ = kNever;  // of the last pump by on_idle
  // Where virtual time stood at a real time, since timer waits follow one
  // another (cleared by any other wait).
  struct Pace {
    std::chrono::steady_clock::time_point real;
    Picos virt;
  };
  std::optional<Pace> pace_;
  bool quit_ = false;
  bool hold_ = false;
  int output_error_ = 0;
};

}  // namespace mpc555

#include "console/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "cpu/machine.hpp"
#include "models/board.hpp"

namespace mpc555 {

namespace {
// Scripted input is read ahead only this far beyond what the line holds.
constexpr std::size_t kReadAhead = 4096;
}  // namespace

Console::Console(Machine& machine) : machine_(machine) {}

void Console::add(const Line& line) {
  State s;
  s.line = line;
  s.eof = line.in_fd < 0;
  lines_.push_back(std::move(s));
  machine_.set_rx_paced(line.channel, line.paced);
}

void Console::drain_output(State& s, bool all) {
  const std::vector<std::uint8_t> sent = machine_.take_tx(s.line.channel);
  if (s.line.out_fd < 0) return;
  if (!sent.empty()) {
    if (s.pending.empty()) s.pending_since = std::chrono::steady_clock::now();
    s.pending.insert(s.pending.end(), sent.begin(), sent.end());
  }
  if (s.pending.empty()) return;
  if (!all && s.pending.size() < kBatchBytes && std::chrono::steady_clock::now() - s.pending_since < kBatchDelay) {
    return;
  }
  std::vector<std::uint8_t> out;
  out.swap(s.pending);
  write_out(s, out);
}

void Console::write_out(State& s, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (s.line.out_fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(s.line.out_fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      s.mid_line = bytes[done - 1] != '\n';
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && s.line.lossless) {
      pollfd p{s.line.out_fd, POLLOUT, 0};
      ::poll(&p, 1, -1);  // a reader that is slow, not gone: wait as a blocking write would
    } else if (n < 0 && errno == EAGAIN) {
      break;  // nobody reads the pseudo-terminal: the rest is lost, as on an open line
    } else {
      if (s.line.lossless) output_error_ = n < 0 ? errno : EIO;
      s.line.out_fd = -1;  // the firmware sends on regardless
    }
  }
}

void Console::read_input(State& s) {
  if (s.eof || (s.line.paced && machine_.rx_queued(s.line.channel) > kReadAhead)) return;
  pollfd p{s.line.in_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  std::uint8_t buf[512];
  const ssize_t n = ::read(s.line.in_fd, buf, sizeof buf);
  if (n == 0) {
    s.eof = true;
    if (s.line.quit_key) quit_ = true;  // the terminal hung up
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR && errno != EIO) s.eof = true;
    return;
  }
  std::size_t len = static_cast<std::size_t>(n);
  if (s.line.quit_key) {
    const auto* key = std::find(buf, buf + len, kQuitKey);
    if (key != buf + len) {
      quit_ = true;
      len = static_cast<std::size_t>(key - buf);
    }
  }
  if (len) machine_.queue_rx(s.line.channel, std::span<const std::uint8_t>(buf, len));
}

void Console::pump(bool all) {
  for (State& s : lines_) {
    drain_output(s, all);
    read_input(s);
  }
}

void Console::flush_output() {
  for (State& s : lines_) {
    // The channel alone runs on, to the end of its last frame: the core
    // has stopped and nothing else on the board may act after the end.
    Sci& sci = machine_.board().sci(s.line.channel);
    while (sci.state().tx.busy) sci.advance(sci.state().tx.end());
    drain_output(s, true);
  }
}

bool Console::break_line(unsigned channel) {
  bool mid = false;
  for (State& s : lines_) {
    if (s.line.channel == channel) drain_output(s, true);  // the firmware's text goes first
    if (s.line.channel == channel) mid = std::exchange(s.mid_line, false) || mid;
  }
  return mid;
}

bool Console::has_live_input() const {
  return std::any_of(lines_.begin(), lines_.end(), live);
}

bool Console::finished() {
  for (State& s : lines_) {
    drain_output(s, true);
    if (live(s) || !machine_.tx_idle(s.line.channel)) return false;
  }
  return true;
}

bool Console::on_idle(Machine& machine, Picos next_event) {
  // Without skipping this comes on every pass of an idle wait: host input
  // is looked at only every so often then.
  constexpr Picos kPumpEvery = 100 * kPicosPerSecond / 1'000'000;
  const Picos now = machine.now();
  if (next_event == kNever && !machine.skips_idle() && has_live_input() && last_pump_ != kNever &&
      now >= last_pump_ && now < last_pump_ + kPumpEvery) {
    return true;
  }
  last_pump_ = now;
  pump(false);
  if (quit_ || output_error_) return false;
  // Once no input can come, the run ends when all output is out and the
  // firmware waits in a loop that nothing but input can end: while any
  // event is due (a watchdog expiry, a frame in flight), it goes on to it.
  if (!hold_ && !has_live_input() && next_event == kNever) return !finished();
  if (!machine.skips_idle()) return true;  // no waiting
  // A timer is due while both lines are quiet (an interrupt-driven wait: a
  // tick, a timeout): the board takes that long, so the host waits for it
  // too, or for input, instead of racing virtual time ahead at full speed,
  // while someone is there to see it: input is live, or a debugger holds
  // the run. A frame on a line is not waited for: output goes out at once.
  const bool timer_wait = next_event != kNever && (has_live_input() || hold_) && machine.sci_line(1).quiet() &&
                          machine.sci_line(2).quiet();
  if (!timer_wait) pace_.reset();
  if (next_event != kNever && !timer_wait) return true;
  // How long to wait in real time: until the slice ends (at one virtual
  // second per real second) or, for a timer, until real time catches up
  // with it.
  Picos wait = slice_end_ == kNever ? kNever : slice_end_ > now ? slice_end_ - now : 0;
  if (timer_wait) {
    const std::optional<Picos> lead = timer_lead(next_event);
    if (!lead) return true;
    wait = std::min(wait, *lead);
  }
  // Nothing will change by itself (or only that timer): wait for input, a
  // stop request or the end of the slice, with every byte sent so far out.
  pump();
  if (output_error_) return false;
  std::vector<pollfd> fds;
  for (const State& s : lines_) {
    if (!s.eof) fds.push_back(pollfd{s.line.in_fd, POLLIN, 0});
  }
  fds.push_back(pollfd{machine.wake_fd(), POLLIN, 0});
  const int timeout = wait == kNever ? -1 : static_cast<int>(std::min<Picos>((wait + 999'999'999) / 1'000'000'000, 60'000));
  while (::poll(fds.data(), fds.size(), timeout) < 0 && errno == EINTR) {
  }
  pump(false);
  return !quit_ && !output_error_;
}

// Virtual time may run ahead of the real time by up to kTimerLead in timer
// waits: the host then sleeps once for several ticks rather than for each,
// and virtual time keeps the real pace over them. None: go on without
// waiting; else the real time to wait, until real time has caught up with
// the event. Virtual time already further ahead (work done at full speed
// since) is not paid back: the pace starts again from there.
std::optional<Picos> Console::timer_lead(Picos next_event) {
  const Picos now = machine_.now();
  const auto real = std::chrono::steady_clock::now();
  auto ran = [&] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(real - pace_->real).count();
    return static_cast<Picos>(std::max<std::int64_t>(ns, 0)) * 1000;
  };
  if (!pace_ || now - pace_->virt > ran() + kTimerLead) pace_ = Pace{real, now};
  const Picos to_event = next_event - pace_->virt;
  if (to_event <= ran() + kTimerLead) return std::nullopt;
  return to_event - ran();
}

}  // namespace mpc555

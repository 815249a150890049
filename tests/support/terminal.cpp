#include "terminal.hpp"

#include <algorithm>
#include <vector>

#include "console_line.hpp"

namespace mpc555::support {

namespace {

// Output quoted in a failure: the tail, where a stuck run shows.
std::string tail(const std::string& text) {
  constexpr std::size_t kQuoted = 2000;
  return text.size() <= kQuoted ? text : "..." + text.substr(text.size() - kQuoted);
}

}  // namespace

Terminal::Terminal(std::unique_ptr<Machine> machine) : machine_(std::move(machine)) {}

Picos Terminal::frame_time() const { return support::frame_time(*machine_); }

void Terminal::send(std::string_view bytes, bool paced) {
  machine_->set_rx_paced(1, paced);
  machine_->queue_rx(1, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Terminal::Output Terminal::read_until(std::string_view marker, std::uint64_t frames) {
  Output out;
  const Picos frame = frame_time();
  const Picos deadline = machine_->now() + frames * frame;
  // Slices of a few frames: the output is looked at between them, and an
  // idle wait skips to the slice's end.
  while (machine_->now() < deadline) {
    RunLimits limits;
    limits.max_time = std::min(deadline, machine_->now() + 8 * frame);
    limits.max_instructions = 50'000'000;
    const StopInfo stop = machine_->run(limits);
    const std::vector<std::uint8_t> tx = machine_->take_tx(1);
    out.text.append(tx.begin(), tx.end());
    if (stop.reason != StopReason::TimeLimit) {
      out.failure = "stopped: " + stop.message + "; output: " + tail(out.text);
      return out;
    }
    if (out.text.ends_with(marker) && machine_->rx_queued(1) == 0) return out;
  }
  out.failure = "no \"" + std::string(marker) + "\" within " + std::to_string(frames) +
                " frames; output: " + tail(out.text);
  return out;
}

}  // namespace mpc555::support

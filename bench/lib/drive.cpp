#include "drive.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "models/sci.hpp"

namespace mpc555::bench {

bool sci1_busy(Machine& m) { return !m.sci_line(1).quiet(); }

void end_when_quiet(Machine& m) {
  m.set_idle_handler([](Machine& mm, Picos) { return sci1_busy(mm); });
}

void boot_to_wait(Machine& m) {
  m.set_rx_paced(1, true);
  end_when_quiet(m);
  StopInfo s = m.run_until(m.addr_of("serial::GetSByte"), RunLimits{m.now() + kPicosPerSecond, {}});
  if (s.reason != StopReason::Breakpoint) throw std::runtime_error("does not reach the console wait: " + s.message);
  s = m.run(RunLimits{m.now() + 100 * frame_time(m), {}});
  if (s.reason != StopReason::Quit && s.reason != StopReason::TimeLimit)
    throw std::runtime_error("greeting loop stops: " + s.message);
  m.take_tx(1);
}

Driven drive_greetings(Machine& m, std::uint64_t greetings) {
  constexpr std::uint64_t kChunk = 32;
  constexpr std::size_t kGreeting = 15;
  Driven d;
  std::uint64_t queued = 0;
  const Picos frame = frame_time(m);
  while (true) {
    const std::uint64_t waiting = m.rx_queued(1);
    const std::uint64_t add = std::min(kChunk - std::min(kChunk, waiting), greetings - queued);
    if (add) {
      const std::vector<std::uint8_t> keys(add, 'k');
      m.queue_rx(1, keys);
      queued += add;
    }
    const std::uint64_t before = d.sent;
    d.stop = m.run(RunLimits{m.now() + (kChunk * 16 + 4) * frame, {}});
    d.sent += m.take_tx(1).size();
    if (!d.ok()) break;
    if (queued == greetings && (!sci1_busy(m) || d.sent >= greetings * kGreeting)) {
      // The last greeting may still be on the line: let it out.
      if (sci1_busy(m)) {
        d.stop = m.run(RunLimits{m.now() + (kGreeting + 2) * frame, {}});
        d.sent += m.take_tx(1).size();
      }
      break;
    }
    if (d.sent == before && add == 0 && !sci1_busy(m)) break;  // nothing moves any more
  }
  return d;
}

}  // namespace mpc555::bench

#include "watchdog_campaign.hpp"

#include <algorithm>

#include "models/board.hpp"
#include "planted.hpp"

namespace mpc555::bench {

namespace {

constexpr std::size_t kGreetingBytes = 15;

// Counts the service pairs as the watchdog model completes them.
struct ServiceClock : BusObserver {
  Picos last = 0;
  Picos longest = 0;
  bool first_half = false;
  std::uint64_t services = 0;
  void on_access(const BusEvent& e) override {
    if (!e.write || e.addr != Watchdog::kSwsr || e.status != Access::Ok) return;
    if (e.value == Watchdog::kServiceFirst) {
      first_half = true;
      return;
    }
    if (e.value == Watchdog::kServiceSecond && first_half) {
      longest = std::max(longest, e.time - last);
      last = e.time;
      ++services;
    }
    first_half = false;
  }
};

// Ends a run once SCI1 is quiet: nothing queued, on the line or unread.
bool sci1_busy(Machine& m) {
  const auto& s = m.board().sci(1).state();
  return !(s.rx_queue.empty() && !s.rx.busy && !s.rdrf && !s.tx.busy && !s.tdr_full);
}

StopInfo greet(Machine& m, std::uint64_t greetings) {
  std::vector<std::uint8_t> keys(greetings, 'k');
  m.queue_rx(1, keys);
  const Picos frame = 10 * m.board().sci(1).bit_time();
  return m.run(RunLimits{m.now() + frame * (greetings * 17 + 40), {}});
}

}  // namespace

ServiceGaps measure_service_gaps(std::shared_ptr<const Image> image, unsigned greetings) {
  MachineConfig config;
  config.skip_idle = false;  // every pass really runs, so every service is seen
  Machine m(image, config);
  ServiceClock clock;
  m.bus().add_observer(clock);
  m.set_rx_paced(1, true);
  m.set_idle_handler([](Machine& mm, Picos) { return sci1_busy(mm); });
  greet(m, greetings);
  m.bus().remove_observer(clock);
  ServiceGaps g;
  g.longest_cycles = clock.longest / period_of(m.system_hz());
  g.longest_us = static_cast<double>(clock.longest) / 1e6;
  g.services = clock.services;
  return g;
}

std::optional<std::uint32_t> shortest_count(std::shared_ptr<const Image> image, unsigned greetings) {
  auto survives = [&](std::uint32_t count) {
    MachineConfig config;
    config.sypcr_at_reset = sypcr_with_count(count);
    Machine m(image, config);
    m.set_rx_paced(1, true);
    m.set_idle_handler([](Machine& mm, Picos) { return sci1_busy(mm); });
    return greet(m, greetings).reason != StopReason::WatchdogTimeout;
  };
  if (!survives(0xFFFF)) return std::nullopt;
  std::uint32_t lo = 1, hi = 0xFFFF;  // hi survives
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (survives(mid)) hi = mid;
    else lo = mid + 1;
  }
  return hi;
}

WatchdogResult run_watchdog_campaign(std::shared_ptr<const Image> image, std::uint32_t count, double idle_seconds,
                                     std::uint64_t greetings, bool skip_idle, bool break_service) {
  WatchdogResult r;
  r.count = count;
  r.sypcr = sypcr_with_count(count);
  MachineConfig config;
  config.sypcr_at_reset = r.sypcr;
  config.skip_idle = skip_idle;
  Machine m(image, config);
  if (break_service) plant_missing_service(m);
  r.timeout_us = static_cast<double>(count) * static_cast<double>(period_of(m.system_hz())) / 1e6;
  m.set_rx_paced(1, true);
  // Idle: no input at all, the firmware waits for a key.
  m.set_idle_handler([](Machine&, Picos) { return true; });
  auto record = [&](const StopInfo& s, const char* phase) {
    if (s.reason == StopReason::WatchdogTimeout) ++r.timeouts;
    if (s.reason != StopReason::TimeLimit && s.reason != StopReason::Quit)
      r.failures.push_back(std::string(phase) + ": " + (s.message.empty() ? "stopped" : s.message));
    return s.reason == StopReason::TimeLimit || s.reason == StopReason::Quit;
  };
  const Picos idle_end = static_cast<Picos>(idle_seconds * static_cast<double>(kPicosPerSecond));
  if (record(m.run(RunLimits{idle_end, {}}), "idle")) {
    r.idle_seconds = static_cast<double>(m.now()) / static_cast<double>(kPicosPerSecond);
    m.take_tx(1);
    m.set_idle_handler([](Machine& mm, Picos) { return sci1_busy(mm); });
    record(greet(m, greetings), "greetings");
    r.greetings = m.take_tx(1).size() / kGreetingBytes;
  }
  r.services = m.board().watchdog().services();
  return r;
}

}  // namespace mpc555::bench

/*
 * Runs an image on emulated machines to see how it copes with the software watchdog. One function
 * times the gaps between services, one searches for the smallest count that survives, and the
 * campaign idles and greets under a given count. Each run builds its own Machine from the shared
 * image, so the runs share no machine state. The parallel form splits the greetings over threads
 * and adds the partial results after joining them.
 */
#include "watchdog_campaign.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "drive.hpp"
#include "models/board.hpp"
#include "planted.hpp"

namespace mpc555::bench {

namespace {

constexpr std::size_t kGreetingBytes = 15;

// Times the completed service pairs as the bus carries them.
struct ServiceClock : BusObserver {
  // Starts at time zero, so the first gap runs from reset to the first completed pair. The stretch
  // after the last pair is not counted.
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
    // Another value written to the register breaks the pair, so the sequence must start again with
    // the first half.
    first_half = false;
  }
};

}  // namespace

ServiceGaps measure_service_gaps(std::shared_ptr<const Image> image, unsigned greetings) {
  MachineConfig config;
  config.skip_idle = false;  // every pass really runs, so every service is seen
  Machine m(image, config);
  ServiceClock clock;
  m.bus().add_observer(clock);
  m.set_rx_paced(1, true);
  drive_greetings(m, greetings);
  m.bus().remove_observer(clock);
  ServiceGaps g;
  // Both times are in picoseconds: at 20 MHz a clock is 50'000 ps, so a gap of 5'000'000 ps gives
  // 100 cycles and 5 us.
  g.longest_cycles = clock.longest / period_of(m.system_hz());
  g.longest_us = static_cast<double>(clock.longest) / 1e6;
  g.services = clock.services;
  return g;
}

ShortestCount shortest_count(std::shared_ptr<const Image> image, unsigned greetings) {
  ShortestCount r;
  {
    Machine m(image);
    const StopInfo s = m.run_until(m.addr_of("serial::ReadyToSend"), RunLimits{kPicosPerSecond, {}});
    if (s.reason != StopReason::Breakpoint) throw std::runtime_error("does not reach its first transmit wait: " + s.message);
    r.boot_cycles = m.now() / period_of(m.system_hz());
  }
  // The first pass of the wait: a status read and the service.
  constexpr std::uint64_t kFirstPass = 64;
  // The count has to fit the upper 16 bits of SYPCR, hence the cap at 0xFFFF.
  const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.boot_cycles + kFirstPass, 0xFFFF));
  auto survives = [&](std::uint32_t count) {
    MachineConfig config;
    config.sypcr_at_reset = sypcr_with_count(count);
    Machine m(image, config);
    m.set_rx_paced(1, true);
    end_when_quiet(m);
    return drive_greetings(m, greetings).stop.reason != StopReason::WatchdogTimeout;
  };
  r.count = limit;
  r.boots = survives(limit);
  if (!r.boots) return r;
  // The search relies on every count above a surviving one surviving too. With limit 8 and a true
  // minimum of 5: 4 fails (lo 5), 6 survives (hi 6), 5 survives (hi 5), done.
  std::uint32_t lo = 1, hi = limit;  // hi survives
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (survives(mid)) hi = mid;
    else lo = mid + 1;
  }
  r.count = hi;
  return r;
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
  // Reaching the time limit or a quit is the expected end of a phase. Other stops go into the
  // failures, and a watchdog timeout is counted as well.
  auto record = [&](const StopInfo& s, const char* phase) {
    if (s.reason == StopReason::WatchdogTimeout) ++r.timeouts;
    const bool bound = s.reason == StopReason::TimeLimit || s.reason == StopReason::Quit;
    if (!bound) r.failures.push_back(std::string(phase) + ": " + (s.message.empty() ? "stopped" : s.message));
    return bound;
  };
  auto finish = [&] {
    r.services = m.board().watchdog().services();
    return r;
  };
  // Boot and the first greeting: the longest stretch without a service.
  const StopInfo boot = m.run_until(m.addr_of("serial::GetSByte"), RunLimits{kPicosPerSecond, {}});
  if (boot.reason != StopReason::Breakpoint) {
    record(boot, "boot");
    return finish();
  }
  end_when_quiet(m);
  if (!record(m.run(RunLimits{m.now() + 100 * frame_time(m), {}}), "first greeting")) return finish();
  m.take_tx(1);
  // Idle: no input at all, the firmware waits for a key.
  if (idle_seconds > 0) {
    const Picos start = m.now();
    m.set_idle_handler(nullptr);  // nothing will come: skip straight on to the bound
    const Picos span = static_cast<Picos>(idle_seconds * static_cast<double>(kPicosPerSecond));
    if (!record(m.run(RunLimits{start + span, {}}), "idle")) return finish();
    r.idle_seconds = static_cast<double>(m.now() - start) / static_cast<double>(kPicosPerSecond);
    // The handler was cleared for the idle phase, so the quiet end is set up again before the
    // greetings.
    end_when_quiet(m);
  }
  const Driven d = drive_greetings(m, greetings);
  record(d.stop, "greetings");
  // Whole greetings only: 31 bytes sent count as 2.
  r.greetings = d.sent / kGreetingBytes;
  return finish();
}

WatchdogResult run_watchdog_campaign_parallel(std::shared_ptr<const Image> image, std::uint32_t count,
                                              double idle_seconds, std::uint64_t greetings, unsigned threads) {
  threads = std::max(1u, threads);
  std::vector<WatchdogResult> parts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // The remainder goes to the first threads: 10 greetings on 4 threads give 3, 3, 2 and 2.
      const std::uint64_t share = greetings / threads + (t < greetings % threads ? 1 : 0);
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      parts[t] = run_watchdog_campaign(image, count, t == 0 ? idle_seconds : 0.0, share);
    });
  for (auto& t : pool) t.join();
  // Part 0 supplies the count, SYPCR, timeout and idle time; only the tallies and failures are
  // added up.
  WatchdogResult all = parts[0];
  for (unsigned t = 1; t < threads; ++t) {
    all.greetings += parts[t].greetings;
    all.timeouts += parts[t].timeouts;
    all.services += parts[t].services;
    all.failures.insert(all.failures.end(), parts[t].failures.begin(), parts[t].failures.end());
  }
  return all;
}

}  // namespace mpc555::bench

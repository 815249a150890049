#pragma once
// Watchdog campaign: hello-ram with the software watchdog on its shortest
// timeout that the start-up and the two delay loops fit in, idle for a long
// stretch of virtual time and through many greetings, with no timeout.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu/machine.hpp"

namespace mpc555::bench {

// SYPCR with the watchdog on, SWP clear (count in system clocks), SWTC = `count`.
constexpr std::uint32_t sypcr_with_count(std::uint32_t count) { return (count << 16) | 0xFF00u | 0x6u; }

struct ServiceGaps {
  double longest_us = 0;             // longest stretch without a service, reset included
  std::uint64_t longest_cycles = 0;
  std::uint64_t services = 0;
};

// Services seen from reset through `greetings` greeting passes.
ServiceGaps measure_service_gaps(std::shared_ptr<const Image> image, unsigned greetings);

struct ShortestCount {
  std::uint32_t count = 0;        // SWTC to use (SWP clear)
  std::uint64_t boot_cycles = 0;  // reset to the entry of the first transmit wait
  bool boots = false;             // the image boots and greets with `count`
};

// Smallest SWTC (SWP clear) with which the image boots and sends `greetings`
// greetings without a timeout, looked for up to the start-up's own stretch
// (both delay loops) plus a few instructions to the first service: an image
// that needs more does not service its first wait in time, and gets that
// limit all the same, so that its campaign shows the timeouts.
ShortestCount shortest_count(std::shared_ptr<const Image> image, unsigned greetings);

struct WatchdogResult {
  std::uint32_t count = 0;   // SWTC used
  std::uint32_t sypcr = 0;
  double timeout_us = 0;
  double idle_seconds = 0;   // virtual time idle without input
  std::uint64_t greetings = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t services = 0;
  std::vector<std::string> failures;  // every stop that was not a bound
};

// Boot and the first greeting, idle for `idle_seconds` of virtual time,
// then `greetings` greetings driven by paced input, on a machine whose
// SYPCR resets to the watchdog with SWTC `count`.
// With `break_service`, ClearWatchdog is planted to do nothing.
WatchdogResult run_watchdog_campaign(std::shared_ptr<const Image> image, std::uint32_t count,
                                     double idle_seconds, std::uint64_t greetings, bool skip_idle = true,
                                     bool break_service = false);

// The same with the greetings shared among `threads` machines, each booted
// with the same SYPCR; the first also idles for `idle_seconds`.
WatchdogResult run_watchdog_campaign_parallel(std::shared_ptr<const Image> image, std::uint32_t count,
                                              double idle_seconds, std::uint64_t greetings, unsigned threads);

}  // namespace mpc555::bench

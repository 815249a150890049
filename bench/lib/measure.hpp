#pragma once
// Figures measured in the emulator: virtual-time figures of the firmware
// (boot time, line use, stack high-water mark) and host-time figures of the
// emulator itself (speed, real-time factor, idle CPU).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/machine.hpp"

namespace mpc555::bench {

// Virtual time from reset (start at the image's start address) to the
// leading edge of the first start bit on SCI1, in microseconds.
double boot_to_first_start_bit_us(std::shared_ptr<const Image> image);

struct LineUse {
  double percent = 0;   // 15 frame times against the span actually used
  double span_us = 0;   // first start bit to last stop bit of one pass
  double frames_us = 0; // 15 frame times
  unsigned frames = 0;
};
// One greeting pass in the steady loop (the one a received byte starts).
LineUse measure_line_use(std::shared_ptr<const Image> image);

struct StackHighWater {
  unsigned greeting_loop = 0;  // from reset through a few greeting passes
  unsigned main_depth = 0;     // stack in use when main calls a function
  std::map<std::string, unsigned> per_function;  // depth below main's frame
  unsigned worst = 0;          // deepest of all, from __SP_INIT
  std::string worst_where;
};
// `with_console`: also call every function of module serial (hello-ram).
StackHighWater measure_stack(std::shared_ptr<const Image> image, bool with_console);

struct Speed {
  double value = 0;
  double wall_seconds = 0;
  double virtual_seconds = 0;
  std::uint64_t instructions = 0;
};
// Emulated instructions per second (millions) on a compute-bound guest
// loop; `hand_over_loops` off counts every block of it on the main core.
Speed compute_mips(std::shared_ptr<const Image> guest, std::uint64_t instructions, bool hand_over_loops = true);
// Passes of the transmit wait per host second, with idle skipping off so
// that every pass runs.
Speed poll_passes_per_second(std::shared_ptr<const Image> image, double virtual_seconds);
// The same with nothing pending: the console wait polls for a key that
// never comes, with no frame on the line, for `virtual_seconds`.
Speed idle_poll_passes_per_second(std::shared_ptr<const Image> image, double virtual_seconds);
// Virtual time against host time over `greetings` greeting passes.
Speed realtime_factor(std::shared_ptr<const Image> image, unsigned greetings, bool skip_idle);
// The fastest of `rounds` such runs, each on a machine of its own (a run
// takes a tenth of a second, and the host's speed swings by half in a
// shared machine), and every round's factor in order.
struct RealtimeRounds {
  Speed best;
  std::vector<double> factors;
};
RealtimeRounds best_realtime_factor(std::shared_ptr<const Image> image, unsigned greetings, bool skip_idle,
                                    unsigned rounds);

struct IdleCpu {
  double percent = 0;        // CPU time over wall time in the measured window
  double window_seconds = 0; // wall time of that window
  double run_seconds = 0;    // wall time of the whole run
  int exit_code = -1;
  std::string note;
};
// Runs `emulator` on `image` with --max-time `virtual_seconds`, standard
// input a pipe kept open with nothing sent, and measures its CPU use.
IdleCpu idle_cpu(const std::string& emulator, const std::string& image, double virtual_seconds);

}  // namespace mpc555::bench

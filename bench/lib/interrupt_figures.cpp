#include "interrupt_figures.hpp"

#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cpu/machine.hpp"
#include "measure.hpp"
#include "raw_unicorn_core.hpp"

namespace mpc555::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::int64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::shared_ptr<const Image> load(const std::filesystem::path& p) {
  return std::make_shared<const Image>(Image::load(p.string()));
}

// trap.elf's loop: trap, the handler's mfspr, addi, mtspr and rfi, the
// branch back. The round trips are timed in rounds, the Machine's and the
// bare core's one after the other, and each side's fastest round counts:
// other work on the host only ever adds time.
constexpr std::uint64_t kTrapLoopInstructions = 6;
constexpr std::uint64_t kRounds = 5;
constexpr std::uint64_t kTripsPerRound = 200'000;

// Round trips of trap.elf's loop on the Machine.
class MachineTraps {
 public:
  explicit MachineTraps(std::shared_ptr<const Image> image) : m_(std::move(image)) {
    run(1000);  // the start and the first translations
  }
  // Microseconds each of `trips` takes.
  double us(std::uint64_t trips) {
    const auto t0 = Clock::now();
    run(trips);
    return seconds_since(t0) * 1e6 / static_cast<double>(trips);
  }

 private:
  void run(std::uint64_t trips) {
    RunLimits limits;
    limits.max_instructions = trips * kTrapLoopInstructions;
    const StopInfo stop = m_.run(limits);
    if (stop.reason != StopReason::InstructionLimit) throw std::runtime_error("trap loop ended: " + stop.message);
  }
  Machine m_;
};

struct RawTraps {
  std::uint64_t seen = 0;
  std::uint64_t stop_after = 0;
};

// The least a core that vectors exceptions itself pays in the library: the
// interrupt hook, one pc read and one pc write. The library drops a stop
// request made in a hook that also writes the pc, so the last hook stops
// instead of writing.
void raw_trap_hook(uc_engine* uc, std::uint32_t, void* user) {
  auto* t = static_cast<RawTraps*>(user);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_PPC_REG_PC, &pc);
  if (++t->seen >= t->stop_after) {
    uc_emu_stop(uc);
    return;
  }
  uc_reg_write(uc, UC_PPC_REG_PC, &pc);
}

// Traps of the same loop on a bare Unicorn core whose interrupt hook
// writes the pc (the library goes on after the trap).
class RawCoreTraps {
 public:
  explicit RawCoreTraps(const Image& image) : loop_(symbol(image, "trap_loop")) {
    core_.load(image);
    core_.hook(UC_HOOK_INTR, &raw_trap_hook, &traps_);
    run(1000);
  }
  double us(std::uint64_t trips) {
    const auto t0 = Clock::now();
    run(trips);
    return seconds_since(t0) * 1e6 / static_cast<double>(trips);
  }

 private:
  static std::uint32_t symbol(const Image& image, const std::string& name) {
    for (const auto& s : image.symbols())
      if (s.name == name) return s.addr;
    throw std::runtime_error(image.path() + ": no " + name);
  }
  void run(std::uint64_t n) {
    traps_.seen = 0;
    traps_.stop_after = n;
    support::RawCore::ok(uc_emu_start(core_.uc(), loop_, 0xFFFFFFFF, 0, 0));
    if (traps_.seen != n) throw std::runtime_error("raw trap loop ended after " + std::to_string(traps_.seen));
  }
  support::RawCore core_;
  RawTraps traps_;
  std::uint32_t loop_;
};

void round_trip(Report& report, const std::filesystem::path& build) {
  const auto image = load(build / "bench" / "trap.elf");
  RawCoreTraps bare(*image);
  MachineTraps machine(image);
  double raw = 0, served = 0;
  for (std::uint64_t r = 0; r < kRounds; ++r) {
    const double b = bare.us(kTripsPerRound), s = machine.us(kTripsPerRound);
    raw = r == 0 ? b : std::min(raw, b);
    served = r == 0 ? s : std::min(served, s);
  }
  const std::string loop = std::to_string(kRounds) + " rounds of " + std::to_string(kTripsPerRound) +
                           " round trips of bench/guest/trap.S (trap, a handler of four instructions that steps "
                           "SRR0 over it, rfi, the branch back), after 1000 to translate, wall time (steady clock) "
                           "over the count, the fastest round";
  report.plain("interrupts.trap_round_trip_us", served, "us", "the Machine: " + loop, 3);
  report.plain("interrupts.raw_pc_hook_trap_us", raw, "us",
               "bare Unicorn, same image and memory map, in the same run, its rounds between the Machine's: "
               "`trap; b` with an interrupt hook that reads and writes the pc (the library then goes on past "
               "the trap)",
               3);
  report.at_most("interrupts.trap_against_raw", served / raw, 3, "x",
                 "trap_round_trip_us over raw_pc_hook_trap_us: " + fixed(served, 3) + " us against " +
                     fixed(raw, 3) + " us",
                 2);
}

// tick.elf: a decrementer interrupt every 100 timebase counts, r31 counting
// them, `b .` between.
constexpr std::uint64_t kTicksPerVirtualSecond = 10'000;

void decrementer(Report& report, const std::filesystem::path& build) {
  Machine m(load(build / "bench" / "tick.elf"));
  auto run_to = [&](double virtual_seconds) {
    RunLimits limits;
    limits.max_time = static_cast<Picos>(virtual_seconds * static_cast<double>(kPicosPerSecond));
    const StopInfo stop = m.run(limits);
    if (stop.reason != StopReason::TimeLimit) throw std::runtime_error("tick guest ended: " + stop.message);
  };
  run_to(0.1);
  const std::uint32_t before = m.gpr(31);
  const auto t0 = Clock::now();
  run_to(10.1);
  const double wall = seconds_since(t0);
  const std::uint32_t taken = m.gpr(31) - before;
  if (taken != 10 * kTicksPerVirtualSecond)
    throw std::runtime_error("tick guest took " + std::to_string(taken) + " interrupts in 10 s, not 100000");
  report.at_least("interrupts.decrementer_10khz_realtime_factor", 10.0 / wall, 50, "x",
                  "bench/guest/tick.S (a decrementer handler of five instructions every 100 timebase counts, "
                  "`b .` with MSR[EE] set between), in-process: 10 s virtual, " + std::to_string(taken) +
                      " interrupts counted by the handler, in " + fixed(wall, 3) + " s wall time",
                  1);
  const std::int64_t rss0 = resident_kib();
  const auto t1 = Clock::now();
  run_to(110.1);
  const double wall_long = seconds_since(t1);
  const std::uint32_t long_taken = m.gpr(31) - before - taken;
  const std::int64_t growth = resident_kib() - rss0;
  report.at_most("interrupts.decrementer_rss_growth_kib", static_cast<double>(growth), 16 * 1024, "KiB",
                 "resident memory (/proc/self/statm) after 100 s virtual more of the same machine (" +
                     std::to_string(long_taken) + " interrupts, " + fixed(wall_long, 2) +
                     " s wall time) against before them");
}

void irq_echo_idle(Report& report, const std::filesystem::path& build) {
  const std::filesystem::path emu = build / "bin" / "mpc555-emu";
  if (!std::filesystem::exists(emu)) throw std::runtime_error(emu.string() + " does not exist");
  const IdleCpu c = idle_cpu(emu.string(), (build / "images" / "irq-echo.elf").string(), 10);
  report.at_most("interrupts.irq_echo_idle_cpu_percent", c.percent, 1, "%",
                 "mpc555-emu --max-time 10s irq-echo.elf, stdin a pipe held open with nothing sent: process CPU "
                 "time over " + fixed(c.window_seconds, 2) + " s of wall time from one second after the start, or "
                 "over the whole run when it ends by itself (" + c.note + ", exit " + std::to_string(c.exit_code) +
                     "; its 100 Hz tick is waited for in real time, several ticks to a wait)",
                 2);
}

template <typename F>
void measured(Report& report, const std::string& key, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    report.plain(key, std::nullopt, "", std::string("not measured: ") + e.what());
  }
}

}  // namespace

void report_interrupts(Report& report, const std::filesystem::path& build) {
  measured(report, "interrupts.trap_against_raw", [&] { round_trip(report, build); });
  measured(report, "interrupts.decrementer_10khz_realtime_factor", [&] { decrementer(report, build); });
  measured(report, "interrupts.irq_echo_idle_cpu_percent", [&] { irq_echo_idle(report, build); });
}

}  // namespace mpc555::bench

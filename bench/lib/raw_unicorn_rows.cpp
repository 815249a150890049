#include "raw_unicorn_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cpu/unicorn/store_fastpath.hpp"
#include "measure.hpp"
#include "raw_unicorn.hpp"

namespace mpc555::bench {

namespace {

constexpr int kRounds = 3;  // the machine is shared: the best of a few short runs

std::shared_ptr<const Image> load(const std::filesystem::path& p) {
  return std::make_shared<const Image>(Image::load(p.string()));
}

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The two sides measured in turn, each keeping its fastest round, so that a
// burst of load on the host does not fall on one side only.
struct Pair {
  Speed machine, base;
};
Pair best_of(const std::function<Speed()>& machine, const std::function<Speed()>& base) {
  Pair p;
  for (int i = 0; i < kRounds; ++i) {
    const Speed m = machine();
    const Speed b = base();
    if (m.value > p.machine.value) p.machine = m;
    if (b.value > p.base.value) p.base = b;
  }
  return p;
}

// Stock Unicorn for one measurement: the store fast path off meanwhile.
Speed stock(const std::function<Speed()>& body) {
  struct Restore {
    bool was = unicorn_store_fastpath_active();
    ~Restore() { set_unicorn_store_fastpath(was); }
  } restore;
  set_unicorn_store_fastpath(false);
  return body();
}

Speed watched_compute_mips(std::shared_ptr<const Image> guest, std::uint64_t instructions) {
  MachineConfig config;
  config.sypcr_at_reset = 0xFFFFFF00;  // watchdog off: the loop never services it
  Machine m(guest, config);
  m.add_watchpoint(0x3FF800, 4, WatchKind::Write);  // a word the loop never touches
  m.run(RunLimits{{}, 1'000'000});
  const std::uint64_t before = m.instructions();
  const auto start = std::chrono::steady_clock::now();
  const StopInfo s = m.run(RunLimits{{}, instructions});
  if (s.reason != StopReason::InstructionLimit) throw std::runtime_error("watched compute loop stops: " + s.message);
  Speed r;
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.instructions = m.instructions() - before;
  r.value = static_cast<double>(r.instructions) / r.wall_seconds / 1e6;
  return r;
}

void rows(Report& report, const std::string& key, const Pair& p, const char* machine_key, const char* base_key,
          const std::string& unit, double bar, const std::string& method) {
  const int decimals = unit == "MIPS" ? 1 : 0;
  const std::string rounds = "best of " + std::to_string(kRounds) + " rounds, the two sides alternating";
  report.plain(key + "." + machine_key, p.machine.value, unit, rounds, decimals);
  report.plain(key + "." + base_key, p.base.value, unit, rounds, decimals);
  report.at_least(key + ".ratio", p.machine.value / p.base.value, bar, "", method + "; " + rounds, 2);
}

template <typename F>
void guarded(Report& report, const std::string& key, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    report.plain(key + ".ratio", std::nullopt, "", std::string("not measured: ") + e.what());
  }
}

}  // namespace

void report_against_raw(Report& report, const std::filesystem::path& build) {
  const std::string base = "emulator.against_raw.";
  guarded(report, base + "register_only", [&] {
    const auto guest = load(build / "bench" / "compute.elf");
    // The raw core with an empty block hook and the Machine counting every
    // block alternate with the other two: together they show what register
    // code that is not a counted loop gets.
    Speed hooked, by_block;
    const Pair p = best_of(
        [&] {
          const Speed b = compute_mips(guest, 100'000'000, false);
          if (b.value > by_block.value) by_block = b;
          return compute_mips(guest, 100'000'000);
        },
        [&] {
          const Speed h = raw_loop_mips(*guest, 40'000'000, true);
          if (h.value > hooked.value) hooked = h;
          return raw_loop_mips(*guest, 40'000'000);
        });
    rows(report, base + "register_only", p, "machine_mips", "raw_mips", "MIPS", 0.9,
         "guest/compute.S (add/xor/rlwinm/subf/bdnz): Machine against the same loop in a bare Unicorn core with "
         "the chip's memory map, no hooks (the raw core of tests/support, as for every row here); the Machine "
         "hands this counted loop to its hook-free second core");
    report.at_least("emulator.compute_mips", p.machine.value, 200, "MIPS",
                    "register_only.machine_mips: guest/compute.S (add/xor/rlwinm/subf/bdnz) on the Machine, " +
                        std::to_string(p.machine.instructions / 1'000'000) + "M instructions in " +
                        fixed(p.machine.wall_seconds, 2) + " s host time, best of " + std::to_string(kRounds),
                    1);
    const std::string rounds = ", alternating with the two above, best of " + std::to_string(kRounds);
    report.plain(base + "register_only.block_counted_mips", by_block.value, "MIPS",
                 "the Machine with counted loops kept on the main core (MachineConfig::hand_over_loops off), so "
                 "it counts every block, as for any register code that is not a counted loop" + rounds, 1);
    report.plain(base + "register_only.block_counted_ratio", by_block.value / p.base.value, "",
                 "block_counted_mips / raw_mips", 2);
    report.plain(base + "register_only.raw_block_hook_mips", hooked.value, "MIPS",
                 "the same raw loop with one UC_HOOK_BLOCK whose callback is empty" + rounds, 1);
    report.plain(base + "register_only.floor_ratio", hooked.value / p.base.value, "",
                 "raw_block_hook_mips / raw_mips: the highest ratio a core that counts its instructions with a "
                 "block hook can reach",
                 2);
    report.plain(base + "register_only.block_counted_to_floor", by_block.value / hooked.value, "",
                 "block_counted_mips / raw_block_hook_mips: how near block counting runs to that floor", 2);
  });
  guarded(report, base + "store_heavy", [&] {
    const auto guest = load(build / "bench" / "stores.elf");
    const std::uint64_t passes = 10'000'000 / 9;
    const Pair p = best_of([&] { return compute_mips(guest, 10'000'000); },
                           [&] { return stock([&] { return raw_loop_mips(*guest, passes); }); });
    const bool fast = unicorn_store_fastpath_active();
    rows(report, base + "store_heavy", p, "machine_mips", "raw_stock_mips", "MIPS", 2.5,
         std::string("guest/stores.S (seven stw to an SRAM page without code, addi, bdnz): Machine against stock "
                     "Unicorn; store fast path ") + (fast ? "on" : "NOT in effect") + " in the Machine");
    std::optional<double> raw_fast;
    for (int i = 0; i < kRounds && fast; ++i) raw_fast = std::max(raw_fast.value_or(0), raw_loop_mips(*guest, passes).value);
    report.plain(base + "store_heavy.raw_fast_mips", raw_fast,
                 "MIPS", "the raw loop with the store fast path, best of " + std::to_string(kRounds), 1);
  });
  guarded(report, base + "poll_no_skip", [&] {
    const auto image = load(build / "images" / "hello-ram.elf");
    Speed counting;
    const Pair p = best_of([&] { return poll_passes_per_second(image, 0.5); },
                           [&] {
                             const Speed c = raw_poll_passes_per_second(*image, 2'000'000, true);
                             if (c.value > counting.value) counting = c;
                             return raw_poll_passes_per_second(*image, 2'000'000);
                           });
    rows(report, base + "poll_no_skip", p, "machine_passes_per_s", "raw_passes_per_s", "/s", 0.55,
         "hello-ram poll passes (one watchdog service each) per host second: Machine with idle skipping off, "
         "greetings driven; raw Unicorn in the first transmit wait with three register callbacks a pass "
         "(status read, two SWSR writes) that do nothing but count");
    report.plain("emulator.poll_passes_per_s", p.machine.value, "/s",
                 "poll_no_skip.machine_passes_per_s: hello-ram greeting loop with idle skipping off, watchdog "
                 "services (one per status read) per host second; " + fixed(p.machine.virtual_seconds, 2) +
                     " s virtual in " + fixed(p.machine.wall_seconds, 2) + " s, best of " + std::to_string(kRounds),
                 0);
    report.plain("emulator.realtime_factor_no_skip", p.machine.virtual_seconds / p.machine.wall_seconds, "x",
                 "the same run: virtual time over host time when every poll pass runs", 2);
    report.plain(base + "poll_no_skip.raw_counting_passes_per_s", counting.value, "/s",
                 "the same raw loop with a block hook that adds up the instructions of every block and one "
                 "register read (the pc) at the status read, alternating with the two above, best of " +
                     std::to_string(kRounds),
                 0);
    report.plain(base + "poll_no_skip.floor_ratio", counting.value / p.base.value, "",
                 "raw_counting_passes_per_s / raw_passes_per_s: the highest ratio a core that counts its "
                 "instructions exactly and knows the pc of a register access can reach",
                 2);
  });
  guarded(report, base + "poll_idle_no_skip", [&] {
    const auto image = load(build / "images" / "hello-ram.elf");
    const Pair p = best_of([&] { return idle_poll_passes_per_second(image, 0.5); },
                           [&] { return raw_poll_passes_per_second(*image, 2'000'000, false, RawWait::Receive); });
    rows(report, base + "poll_idle_no_skip", p, "machine_passes_per_s", "raw_passes_per_s", "/s", 0.5,
         "hello-ram poll passes (one watchdog service each) per host second with nothing pending: Machine with "
         "idle skipping off in the console wait, no input and no frame on the line, an idle handler that lets "
         "the run go on; raw Unicorn in the same receive wait (status reads TDRE|TC, never RDRF) with register "
         "callbacks that do nothing but count, timed from its 1000th service on");
  });
  guarded(report, base + "watchpoint", [&] {
    const auto guest = load(build / "bench" / "compute.elf");
    const Pair p = best_of([&] { return watched_compute_mips(guest, 20'000'000); },
                           [&] { return compute_mips(guest, 100'000'000); });
    rows(report, base + "watchpoint", p, "with_mips", "without_mips", "MIPS", 0.9,
         "guest/compute.S on the Machine with one write watchpoint on a word it never touches, against none");
  });
}

}  // namespace mpc555::bench

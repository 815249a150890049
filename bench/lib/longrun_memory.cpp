#include "longrun_memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace mpc555::bench {

namespace {

std::int64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

std::uint64_t command_peak_rss_kib(const std::string& emu, const std::string& image, std::uint64_t bytes) {
  char name[] = "/tmp/mpc555-longrun-XXXXXX";
  const int in = ::mkstemp(name);
  if (in < 0) throw std::runtime_error("cannot create an input file");
  std::filesystem::remove(name);  // the descriptor keeps it until the run ends
  const std::vector<char> zeros(65536, 0);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
    if (::write(in, zeros.data(), n) != static_cast<ssize_t>(n)) {
      ::close(in);
      throw std::runtime_error("cannot write the input file");
    }
    left -= n;
  }
  ::lseek(in, 0, SEEK_SET);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in);
    throw std::runtime_error("cannot fork");
  }
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open("/dev/null", O_WRONLY);
    if (out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execl(emu.c_str(), emu.c_str(), image.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost the emulator process");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(emu + " with " + std::to_string(bytes) + " input bytes ended with " +
                             (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status))));
  }
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

SliceGrowth slice_growth(std::shared_ptr<const Image> image, std::uint64_t slices, bool exact) {
  Machine m(std::move(image));
  // Past the start-up into the greeting loop, and every slice once, so
  // that only retranslation can make the memory grow.
  constexpr Picos kSlice = 3 * 1'000'000;  // 3 us: ends inside blocks, wherever the firmware is
  auto run = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      RunLimits slice{m.now() + kSlice, std::nullopt};
      slice.exact_time = exact;
      const StopInfo stop = m.run(slice);
      if (stop.reason != StopReason::TimeLimit) throw std::runtime_error("slice run ended: " + stop.message);
    }
  };
  run(20'000);
  SliceGrowth g;
  g.slices = slices;
  const std::int64_t before = resident_kib();
  const auto t0 = std::chrono::steady_clock::now();
  run(slices);
  g.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g.rss_growth_kib = resident_kib() - before;
  return g;
}

void report_longrun(Report& report, const std::string& build_dir) {
  const std::string emu = build_dir + "/bin/mpc555-emu";
  const std::string ram = build_dir + "/images/hello-ram.elf";
  constexpr std::uint64_t kShort = 20'000, kLong = 400'000;
  try {
    const std::uint64_t short_kib = command_peak_rss_kib(emu, ram, kShort);
    const std::uint64_t long_kib = command_peak_rss_kib(emu, ram, kLong);
    const std::string how = "peak RSS (wait4) of mpc555-emu hello-ram.elf with N zero bytes on stdin (a file), ";
    report.plain("longrun.command_rss_20k_kib", static_cast<double>(short_kib), "KiB", how + "N = 20000");
    report.plain("longrun.command_rss_400k_kib", static_cast<double>(long_kib), "KiB",
                 how + "N = 400000 (6240 s virtual, 125000 console slices)");
    report.at_most("longrun.command_rss_growth_kib", static_cast<double>(long_kib) - static_cast<double>(short_kib),
                   2048, "KiB", "400000 bytes against 20000; retranslating every slice grew 0.37 KiB a byte");
  } catch (const std::exception& e) {
    report.plain("longrun.command_rss_growth_kib", std::nullopt, "", std::string("not measured: ") + e.what());
  }
  try {
    const auto image = std::make_shared<const Image>(Image::load(ram));
    const SliceGrowth g = slice_growth(image, 2'000'000, false);
    report.at_most("longrun.slices_rss_growth_kib", static_cast<double>(g.rss_growth_kib), 2048, "KiB",
                   "resident memory over 2000000 runs of 3 us virtual in a row on hello-ram (console slices), "
                   "in-process; one retranslation per slice would need about 2.4 GB, more than Unicorn's buffer");
    const SliceGrowth x = slice_growth(image, 1'000'000, true);
    report.at_most("longrun.exact_stops_rss_growth_kib", static_cast<double>(x.rss_growth_kib), 65536, "KiB",
                   "the same with 1000000 exact stops (every slice end exact, most inside a block), a new machine "
                   "past the same start; a stop where one was made before finds the call its block's translation "
                   "kept and translates nothing (each stop retranslating grew 1 GiB: the buffer's flush writes it "
                   "whole)");
    const double exact_us = x.seconds * 1e6 / static_cast<double>(x.slices);
    const double soft_us = g.seconds * 1e6 / static_cast<double>(g.slices);
    char both[96];
    std::snprintf(both, sizeof both, "%.2f us a slice against %.2f us", exact_us, soft_us);
    report.at_most("longrun.exact_stop_cost_us", exact_us - soft_us, 2, "us",
                   std::string("wall time (steady clock) a slice of the 1000000 with exact stops takes beyond one of "
                               "the 2000000 that may end at a block start: ") +
                       both + " (each stop retranslating cost 10 to 16 us)",
                   2);
  } catch (const std::exception& e) {
    report.plain("longrun.slices_rss_growth_kib", std::nullopt, "", std::string("not measured: ") + e.what());
  }
}

}  // namespace mpc555::bench

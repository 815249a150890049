#pragma once
// Runs the loader's libFuzzer target in worker processes until the wanted
// number of executions is reached, restarting a worker after a finding so
// that the count goes on; every finding leaves its input as a reproducer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mpc555::bench {

struct FuzzResult {
  std::uint64_t execs = 0;
  std::uint64_t crashes = 0;  // crashes, sanitizer reports, leaks, time-outs, out-of-memory
  std::vector<std::filesystem::path> reproducers;
  std::vector<std::string> summaries;  // first report line of each finding
  double seconds = 0;
};

// `seeds`: a directory of seed inputs; `work`: a scratch directory (one
// corpus per worker); findings go to `reproducer_dir`.
FuzzResult run_fuzzer(const std::filesystem::path& fuzzer, const std::filesystem::path& seeds,
                      const std::filesystem::path& work, const std::filesystem::path& reproducer_dir,
                      std::uint64_t runs, unsigned workers);

}  // namespace mpc555::bench

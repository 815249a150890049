#include "fuzz_driver.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace mpc555::bench {

namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Run {
  std::uint64_t execs = 0;
  bool finding = false;
  std::string summary;
};

// Executions reach the log as "stat::number_of_executed_units: N" at a clean
// end, and as "#N ..." status lines along the way.
Run read_log(const std::filesystem::path& log) {
  Run r;
  std::ifstream in(log);
  std::string line;
  static const std::regex stat(R"(stat::number_of_executed_units:\s*(\d+))");
  static const std::regex status(R"(^#(\d+)\s)");
  std::smatch m;
  std::uint64_t last_status = 0, stat_units = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, stat)) stat_units = std::stoull(m[1]);
    else if (std::regex_search(line, m, status)) last_status = std::max<std::uint64_t>(last_status, std::stoull(m[1]));
    if (r.summary.empty() && (line.find("ERROR: ") != std::string::npos || line.find("loader-fuzz: ") == 0 ||
                              line.find("runtime error:") != std::string::npos))
      r.summary = line;
  }
  r.execs = stat_units ? stat_units : last_status;
  return r;
}

}  // namespace

FuzzResult run_fuzzer(const std::filesystem::path& fuzzer, const std::filesystem::path& seeds,
                      const std::filesystem::path& work, const std::filesystem::path& reproducer_dir,
                      std::uint64_t runs, unsigned workers) {
  namespace fs = std::filesystem;
  FuzzResult result;
  std::mutex lock;
  fs::remove_all(work);
  fs::create_directories(work);
  fs::create_directories(reproducer_dir);
  const auto start = std::chrono::steady_clock::now();
  workers = std::max(1u, workers);

  auto worker = [&](unsigned id) {
    std::uint64_t left = runs / workers + (id < runs % workers ? 1 : 0);
    const fs::path corpus = work / ("corpus-" + std::to_string(id));
    fs::create_directories(corpus);
    for (unsigned attempt = 0; left > 0 && attempt < 50; ++attempt) {
      const fs::path log = work / ("worker-" + std::to_string(id) + "-" + std::to_string(attempt) + ".log");
      const fs::path artifacts = reproducer_dir / ("loader-w" + std::to_string(id) + "-");
      const std::string cmd = quote(fuzzer.string()) + " -runs=" + std::to_string(left) +
                              " -seed=" + std::to_string(1000 * id + attempt + 1) +
                              " -print_final_stats=1 -timeout=10 -rss_limit_mb=2048" +
                              " -artifact_prefix=" + quote(artifacts.string()) + " " + quote(corpus.string()) + " " +
                              quote(seeds.string()) + " > " + quote(log.string()) + " 2>&1";
      const int status = std::system(cmd.c_str());
      Run run = read_log(log);
      // A crash before the first status line still cost one execution.
      run.finding = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      if (run.finding) run.execs = std::max<std::uint64_t>(run.execs, 1);
      std::lock_guard<std::mutex> g(lock);
      result.execs += std::min(run.execs, left);
      left -= std::min(run.execs, left);
      if (run.finding) {
        ++result.crashes;
        result.summaries.push_back(run.summary.empty() ? "worker exited with status " + std::to_string(status)
                                                       : run.summary);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned id = 0; id < workers; ++id) pool.emplace_back(worker, id);
  for (auto& t : pool) t.join();

  for (const auto& entry : fs::directory_iterator(reproducer_dir))
    if (entry.path().filename().string().rfind("loader-", 0) == 0) result.reproducers.push_back(entry.path());
  std::sort(result.reproducers.begin(), result.reproducers.end());
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace mpc555::bench

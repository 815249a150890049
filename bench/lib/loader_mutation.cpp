#include "loader_mutation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

#include "loader/image.hpp"

namespace mpc555::bench {

namespace {

std::uint64_t next(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4 && at + i < v.size(); ++i) v[at + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
}
std::uint32_t get32(const std::vector<std::uint8_t>& v, std::size_t at) {
  std::uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x = (x << 8) | (at + i < v.size() ? v[at + i] : 0);
  return x;
}

}  // namespace

std::vector<std::uint8_t> mutate_elf(const std::vector<std::uint8_t>& seed, std::uint64_t& s) {
  std::vector<std::uint8_t> v = seed;
  static const std::uint32_t boundary[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                           0xFFFFFFF0, 0x3FFFFF, 0x400000, 0x3F9800, 0x70000};
  // Offsets worth hitting: the ELF header, the program and section header tables.
  const std::uint32_t phoff = get32(v, 28), shoff = get32(v, 32);
  for (unsigned n = 1 + next(s) % 4; n > 0 && !v.empty(); --n) {
    switch (next(s) % 8) {
      case 0: v.resize(next(s) % (v.size() + 1)); break;  // truncate
      case 1: for (unsigned k = next(s) % 64; k > 0; --k) v.push_back(static_cast<std::uint8_t>(next(s))); break;
      case 2: v[next(s) % v.size()] ^= static_cast<std::uint8_t>(1u << (next(s) % 8)); break;
      case 3: v[next(s) % v.size()] = static_cast<std::uint8_t>(next(s)); break;
      case 4: put32(v, (next(s) % 13) * 4, boundary[next(s) % std::size(boundary)]); break;  // ELF header word
      case 5: put32(v, phoff + (next(s) % 16) * 4, boundary[next(s) % std::size(boundary)]); break;
      case 6: put32(v, shoff + (next(s) % 80) * 4, boundary[next(s) % std::size(boundary)]); break;
      default: {  // copy a block of the file over another place in it
        const std::size_t from = next(s) % v.size(), to = next(s) % v.size();
        const std::size_t len = std::min<std::size_t>({next(s) % 64, v.size() - from, v.size() - to});
        const std::vector<std::uint8_t> block(v.begin() + from, v.begin() + from + len);
        std::copy(block.begin(), block.end(), v.begin() + to);
      }
    }
  }
  return v;
}

MutationResult mutate_loader(const std::vector<std::vector<std::uint8_t>>& seeds, std::uint64_t iterations,
                             std::uint64_t seed) {
  MutationResult r;
  std::uint64_t s = seed;
  const std::string name = "mutant.elf";
  for (std::uint64_t i = 0; i < iterations && !seeds.empty(); ++i) {
    const auto input = mutate_elf(seeds[next(s) % seeds.size()], s);
    ++r.execs;
    try {
      const Image image = Image::from_bytes(name, input);
      ++r.accepted;
    } catch (const ImageError& e) {
      ++r.refused;
      const std::string m = e.what();
      if (m.rfind(name + ": ", 0) != 0 || m.size() <= name.size() + 2 || m.find('\n') != std::string::npos)
        r.findings.push_back("refusal is not one clear line: \"" + m + "\"");
    } catch (const std::exception& e) {
      r.findings.push_back(std::string("unexpected exception: ") + e.what());
    }
  }
  return r;
}

EmulatorRuns run_mutants(const std::string& emulator, const std::vector<std::vector<std::uint8_t>>& seeds,
                         std::uint64_t count, std::uint64_t seed, const std::filesystem::path& work,
                         const std::filesystem::path& reproducer_dir) {
  namespace fs = std::filesystem;
  EmulatorRuns r;
  std::uint64_t s = seed;
  fs::create_directories(work);
  const fs::path file = work / "mutant.elf", err = work / "mutant.err";
  for (std::uint64_t i = 0; i < count && !seeds.empty(); ++i) {
    const auto input = mutate_elf(seeds[next(s) % seeds.size()], s);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                static_cast<std::streamsize>(input.size()));
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(e, 2);
      execl(emulator.c_str(), emulator.c_str(), "--max-instructions", "2000000", "--max-time", "100ms",
            file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    bool hung = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++r.runs;
    std::ifstream e(err);
    const std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    std::string finding;
    if (hung) finding = "still running after 10 s";
    else if (WIFSIGNALED(status)) finding = "killed by signal " + std::to_string(WTERMSIG(status));
    else {
      const int code = WEXITSTATUS(status);
      if (code == 2) {
        ++r.refused;
        const auto nl = text.find('\n');
        if (text.empty() || nl + 1 != text.size() || text.find(file.string()) == std::string::npos)
          finding = "refusal is not one line naming the file: \"" + text + "\"";
      } else if (code == 0 || code == 3 || code == 4 || code == 5) {
        ++r.ran;
      } else {
        finding = "exit code " + std::to_string(code);
      }
    }
    if (finding.empty()) continue;
    r.findings.push_back("mutant " + std::to_string(i) + ": " + finding);
    if (!reproducer_dir.empty() && r.reproducers.size() < 20) {
      fs::create_directories(reproducer_dir);
      const fs::path keep = reproducer_dir / ("emulator-mutant-" + std::to_string(i) + ".elf");
      fs::copy_file(file, keep, fs::copy_options::overwrite_existing);
      r.reproducers.push_back(keep);
    }
  }
  return r;
}

}  // namespace mpc555::bench

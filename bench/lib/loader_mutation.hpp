#pragma once
// Seeded mutation of ELF files into the loader, in process: every input must
// be accepted or refused with one line naming the file and the reason.
// (The full campaign runs the libFuzzer target under the sanitizers; this
// loop is its quick companion for the test suite.)
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mpc555::bench {

struct MutationResult {
  std::uint64_t execs = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
  std::vector<std::string> findings;  // refusals that are not one clear line, other exceptions
};

// One mutant of `seed` (truncation, extension, bit flips, random bytes,
// header fields set to boundary values), chosen by `rng_state`.
std::vector<std::uint8_t> mutate_elf(const std::vector<std::uint8_t>& seed, std::uint64_t& rng_state);

MutationResult mutate_loader(const std::vector<std::vector<std::uint8_t>>& seeds, std::uint64_t iterations,
                             std::uint64_t seed);

struct EmulatorRuns {
  std::uint64_t runs = 0;
  std::uint64_t refused = 0;   // exit 2 with one line naming the file
  std::uint64_t ran = 0;       // exit 0, 3, 4 or 5: a bounded run with a documented end
  std::vector<std::string> findings;  // a signal, a hang, another exit code, an unclear refusal
  std::vector<std::filesystem::path> reproducers;
};

// Runs `emulator` on `count` mutants of the seeds, each bounded in
// instructions and virtual time with standard input at its end: every run
// must end in a refusal or with a documented exit code. Mutants that fail
// are kept in `reproducer_dir`; `work` holds the current one.
EmulatorRuns run_mutants(const std::string& emulator, const std::vector<std::vector<std::uint8_t>>& seeds,
                         std::uint64_t count, std::uint64_t seed, const std::filesystem::path& work,
                         const std::filesystem::path& reproducer_dir);

}  // namespace mpc555::bench

#pragma once
// Seeded mutation of ELF files into the loader, in process: every input must
// be accepted or refused with one line naming the file and the reason.
// (The full campaign runs the libFuzzer target under the sanitizers; this
// loop is its quick companion for the test suite.)
#include <cstdint>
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

}  // namespace mpc555::bench

#pragma once
// A second core with no hooks and one page of code, for the passes of a
// counted loop that nothing outside the core can see while they run
// (cpu/counted_loops.hpp decides which): counting them block by block on
// the main core costs it about half its speed.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "cpu/unicorn/engine.hpp"

namespace mpc555 {

class SecondCore {
 public:
  SecondCore() = default;
  ~SecondCore();
  SecondCore(const SecondCore&) = delete;
  SecondCore& operator=(const SecondCore&) = delete;

  enum class Outcome : std::uint8_t {
    Ran,          // the passes ran: `main` holds the registers they left
    NoCore,       // no second core can be made: `main` is as it was
    NotAsJudged,  // the loop did not end after the passes: `main` is as it was
  };
  // Runs `passes` passes of the loop `code` (a block that ends in a bdnz
  // to its start) from the registers of `main`, and gives GPRs, CR, XER
  // and CTR (less the passes) back to it; the pc stays for the caller.
  Outcome run(Engine& main, std::span<const std::uint8_t> code, std::uint64_t passes);

 private:
  Engine* core();

  // The page outlives the core that maps it.
  std::unique_ptr<std::array<std::uint8_t, 4096>> page_;
  std::unique_ptr<Engine> core_;
  std::uint32_t placed_size_ = 0;
  std::uint64_t placements_ = 0;
};

}  // namespace mpc555

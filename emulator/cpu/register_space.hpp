#pragma once
// The internal register space as the core sees it: the board's regions
// mapped as callbacks, each access placed on its instruction and time,
// offered to the idle skipper, and carried out by the bus.
#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/deadlines.hpp"
#include "cpu/faults.hpp"
#include "cpu/idle_skipper.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/virtual_clock.hpp"
#include "models/board.hpp"

namespace mpc555 {

class RegisterSpace {
 public:
  RegisterSpace(Engine& engine, Board& board, VirtualClock& clock, AccessLocator& locator, Faults& faults,
                IdleSkipper& idle, Deadlines& deadlines, Stops& stops);

 private:
  // Unicorn reports offsets into the region it maps.
  struct Region {
    RegisterSpace* space;
    std::uint32_t base;
    std::uint64_t read(std::uint32_t offset, unsigned size);
    void write(std::uint32_t offset, unsigned size, std::uint64_t value);
  };
  void access(bool write, std::uint32_t addr, unsigned size, std::uint32_t& value);
  // Faults, off the path of every access.
  [[gnu::noinline, gnu::cold]] void misaligned(bool write, const Located& at);
  [[gnu::noinline, gnu::cold]] void refused(Access status, bool write, std::uint32_t addr, unsigned size,
                                            const Located& at);

  Board& board_;
  VirtualClock& clock_;
  AccessLocator& locator_;
  Faults& faults_;
  IdleSkipper& idle_;
  Deadlines& deadlines_;
  Stops& stops_;
  std::vector<std::unique_ptr<Region>> regions_;
};

}  // namespace mpc555

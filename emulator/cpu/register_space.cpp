#include "cpu/register_space.hpp"

namespace mpc555 {

RegisterSpace::RegisterSpace(Engine& engine, Board& board, VirtualClock& clock, AccessLocator& locator,
                             Faults& faults, IdleSkipper& idle, Deadlines& deadlines, Stops& stops)
    : board_(board), clock_(clock), locator_(locator), faults_(faults), idle_(idle), deadlines_(deadlines),
      stops_(stops) {
  for (const auto& r : Board::mmio_regions()) {
    regions_.push_back(std::make_unique<Region>(Region{this, r.base}));
    engine.map_callbacks(r.base, r.size, member<&Region::read>, member<&Region::write>, regions_.back().get());
  }
}

std::uint64_t RegisterSpace::Region::read(std::uint32_t offset, unsigned size) {
  std::uint32_t value = 0;
  space->access(false, base + offset, size, value);
  return value;
}

void RegisterSpace::Region::write(std::uint32_t offset, unsigned size, std::uint64_t value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  space->access(true, base + offset, size, v);
}

void RegisterSpace::access(bool write, std::uint32_t addr, unsigned size, std::uint32_t& value) {
  if (stops_.stopping()) {  // the rest of a block after a stop: these accesses never happened
    value = 0;
    return;
  }
  const Located at = locator_.locate(addr, size, write);
  if (at.misaligned) {
    misaligned(write, at);
    value = 0;
    return;
  }
  const std::uint64_t count = idle_.before_access(at.pc, addr, size, write, at.index);
  const Picos t = clock_.time_at(count);
  const VirtualClock::Callback during(clock_, count);
  const Access status = write ? board_.bus().write(addr, size, value, t, at.pc)
                              : board_.bus().read(addr, size, value, t, at.pc);
  idle_.after_access(value);
  if (status != Access::Ok) {
    refused(status, write, addr, size, at);
    return;
  }
  if (write) {
    // A PLPRCR store changed the clock: time so far stands at the old rate.
    if (board_.clock().system_hz() != clock_.hz()) clock_.rebase(count, board_.clock().system_hz());
    deadlines_.update();
  }
}

void RegisterSpace::misaligned(bool write, const Located& at) {
  faults_.access_fault(StopReason::WidthFault, write, at.ea, at.bytes, at, "misaligned ");
}

void RegisterSpace::refused(Access status, bool write, std::uint32_t addr, unsigned size, const Located& at) {
  faults_.access_fault(status == Access::WidthFault ? StopReason::WidthFault : StopReason::BusFault, write, addr, size,
                       at, "");
}

}  // namespace mpc555

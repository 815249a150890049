#pragma once
// The chip's register models and the bus map of its internal register space
// (IMMR ISB = 0). The memories (flash, SRAM) belong to the CPU layer; this
// is everything else that answers on the bus.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bus/bus.hpp"
#include "models/clock.hpp"
#include "models/interrupt_controller.hpp"
#include "models/qsmcm_levels.hpp"
#include "models/register_file.hpp"
#include "models/sci.hpp"
#include "models/watchdog.hpp"

namespace mpc555 {

// A page-aligned block of the register space that the CPU layer maps as
// MMIO and routes to the bus; addresses inside it with no register are bus
// errors raised by the bus.
struct MmioRegion {
  std::uint32_t base;
  std::uint32_t size;
  std::string_view name;
};

class Board {
 public:
  static constexpr std::array<MmioRegion, 3> kMmioRegions{{
      {0x2FC000, 0x4000, "USIU"},          // 0x2FC000-0x2FFFFF
      {0x300000, 0x8000, "IMB"},           // 0x300000-0x307FFF: DPTRAM, QSMCM, MIOS1, UIMB
      {0x380000, 0x1000, "SRAM control"},  // 0x380000-0x380FFF
  }};
  static std::span<const MmioRegion> mmio_regions() { return kMmioRegions; }

  // `sypcr_at_reset`: SYPCR as the reset configuration leaves it (default
  // 0xFFFFFF07). Throws std::invalid_argument for a zero oscillator.
  explicit Board(std::uint64_t osc_hz = Clock::kDefaultOscHz,
                 std::optional<std::uint32_t> sypcr_at_reset = std::nullopt);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Bus& bus() { return bus_; }
  const Bus& bus() const { return bus_; }
  Clock& clock() { return clock_; }
  const Clock& clock() const { return clock_; }
  Watchdog& watchdog() { return watchdog_; }
  const Watchdog& watchdog() const { return watchdog_; }
  // Channel 1 or 2; throws std::out_of_range for any other.
  Sci& sci(unsigned channel);
  const Sci& sci(unsigned channel) const;
  RegisterFile& registers() { return registers_; }
  const RegisterFile& registers() const { return registers_; }
  InterruptController& interrupts() { return interrupts_; }
  const InterruptController& interrupts() const { return interrupts_; }
  QsmcmLevels& qsmcm_levels() { return qsmcm_levels_; }
  const QsmcmLevels& qsmcm_levels() const { return qsmcm_levels_; }

  // ---- the core's external interrupt (vector 0x500) ----
  // Whether the request line is up at `now`: the models are brought to
  // `now` first. With no model due it costs two compares and a load.
  bool interrupt_request(Picos now) {
    bus_.advance(now);
    return interrupts_.request();
  }
  // No later than the first time at which the request can go up with no
  // further register access (a frame that ends, a byte that arrives):
  // kNever while nothing can raise it, and a time already passed while it
  // is up. A time at which it stays down is asked again there.
  Picos next_interrupt_event() const {
    if (interrupts_.request()) return 0;
    const unsigned level = qsmcm_levels_.sci_level();
    if (level >= InterruptController::kLevels || !interrupts_.level_unmasked(level)) return kNever;
    Picos next = kNever;
    for (const Sci* sci : {&sci1_, &sci2_}) {
      if (sci->interrupts_enabled() && sci->quiet_until() < next) next = sci->quiet_until();
    }
    return next;
  }

  // Chip reset at virtual time `now`: every register to its reset value,
  // the watchdog counting from `now`. Bytes on the serial lines stay.
  void reset(Picos now = 0);

  // State of every model, the chip's only: a restore empties the serial
  // lines (Sci::restore). The models stay where they are, so the bus map
  // and the handlers set on them stay valid across restore(). The
  // controller's state holds the request (its level inputs and masks).
  struct State {
    Clock::State clock;
    Watchdog::State watchdog;
    Sci::State sci1;
    Sci::State sci2;
    RegisterFile::State registers;
    InterruptController::State interrupts;
    QsmcmLevels::State qsmcm_levels;
  };
  State save() const;
  void restore(const State& state);

 private:
  // The IMB modules' requests through the UIMB to the controller's level
  // inputs: the one place that knows which module requests on which level.
  void route_interrupts();

  Clock clock_;
  Watchdog watchdog_;
  Sci sci1_;
  Sci sci2_;
  RegisterFile registers_;
  InterruptController interrupts_;
  QsmcmLevels qsmcm_levels_;
  Bus bus_;
};

}  // namespace mpc555

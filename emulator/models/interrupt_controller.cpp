#include "models/interrupt_controller.hpp"

#include <bit>
#include <stdexcept>
#include <string>

namespace mpc555 {

namespace {
constexpr std::string_view kNames[] = {"SIPEND", "SIMASK", "SIEL", "SIVEC"};

// The IRQn bits of a pin mask (bit n = IRQn), at their SIPEND places.
std::uint32_t irq_bits_of(std::uint8_t pins) {
  std::uint32_t bits = 0;
  for (unsigned n = 0; n < InterruptController::kLevels; ++n) {
    if (pins & (1u << n)) bits |= InterruptController::irq_bit(n);
  }
  return bits;
}
}  // namespace

// The level inputs follow their sources, which the board drives again.
void InterruptController::reset() {
  s_ = State{0, 0, 0, s_.levels};
  update();
}

std::uint32_t InterruptController::pending() const {
  std::uint32_t bits = 0;
  for (unsigned n = 0; n < kLevels; ++n) {
    if (s_.levels & (1u << n)) bits |= level_bit(n);
  }
  // An edge-mode pin holds its bit until cleared; a level-mode pin's bit
  // follows the pin.
  const std::uint32_t edge_mode = s_.siel & kIrqBits;
  return bits | (s_.edges & edge_mode) | (irq_bits_of(pins_) & ~edge_mode);
}

std::uint32_t InterruptController::vector() const {
  const std::uint32_t live = pending() & s_.simask;
  if (live == 0) return kNoSourceCode;
  return code_of(static_cast<unsigned>(std::countl_zero(live)));
}

void InterruptController::set_levels(std::uint8_t levels) {
  s_.levels = levels;
  update();
}

void InterruptController::set_irq_pin(unsigned n, bool asserted) {
  if (n >= kLevels) throw std::out_of_range("no pin IRQ" + std::to_string(n) + " (IRQ0 to IRQ7)");
  const std::uint8_t pin = static_cast<std::uint8_t>(1u << n);
  const bool was = (pins_ & pin) != 0;
  pins_ = asserted ? pins_ | pin : pins_ & ~pin;
  if (asserted && !was && (s_.siel & edge_bit(n))) s_.edges |= irq_bit(n);
  update();
}

Access InterruptController::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  if (Access a = check(addr, width); a != Access::Ok) return a;
  switch (addr - kBase) {
    case kSipend: value = pending(); break;
    case kSimask: value = s_.simask; break;
    case kSiel: value = s_.siel; break;
    default: value = vector(); break;  // kSivec
  }
  return Access::Ok;
}

// No register here changes on a read: SIVEC is no acknowledge.
Access InterruptController::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos) {
  return peek(addr, width, value);
}

Access InterruptController::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos) {
  if (Access a = check(addr, width); a != Access::Ok) return a;
  switch (addr - kBase) {
    case kSipend:
      // Writing 1 clears an IRQ bit in edge mode; level-mode IRQ bits and
      // the LVL bits follow their source and ignore the write.
      s_.edges &= ~(value & s_.siel & kIrqBits);
      break;
    case kSimask:
      s_.simask = value & kSourceMask;
      break;
    case kSiel:
      s_.siel = value & kSourceMask;
      s_.edges &= s_.siel;  // a pin put in level mode drops its latched edge
      break;
    default:
      break;  // kSivec: read-only
  }
  update();
  return Access::Ok;
}

std::string_view InterruptController::reg_name(std::uint32_t addr) const {
  const std::uint32_t offset = addr - kBase;
  return offset < kSize ? kNames[offset / 4] : std::string_view{};
}

}  // namespace mpc555

#pragma once
// Interrupt controller of the USIU: the request to the core's external
// interrupt (vector 0x500).
//
//   addr      name    width  reset       access
//   0x2FC010  SIPEND  32     0x00000000  read; write 1 clears an edge-mode IRQ bit
//   0x2FC014  SIMASK  32     0x00000000  r/w
//   0x2FC018  SIEL    32     0x00000000  r/w
//   0x2FC01C  SIVEC   32     0x3C000000  read (writes ignored)
//
// Sources, one SIPEND/SIMASK bit each from bit 0 (the MSB, the highest
// priority) down: IRQ0, LVL0, IRQ1, LVL1, ... IRQ7, LVL7 (bits 0-15; bits
// 16-31 read 0). SIEL gives each IRQ pin two bits from bit 0: EDn (1 =
// falling edge, 0 = low level) and WMn (wake-up from low power, stored).
//
// Modeled: the eight level inputs from the UIMB (level-sensitive: their
// SIPEND bits follow the source), the IRQ pins in edge or level mode, and
// the request while any pending source is unmasked. The board wires no IRQ
// pin, so those bits stay clear unless a test drives a pin. On the chip
// IRQ0 is the non-maskable interrupt and goes to the reset vector, not to
// 0x500; with no pin wired the model treats it as the other sources.
#include <cstdint>
#include <string_view>

#include "bus/peripheral.hpp"

namespace mpc555 {

class InterruptController final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x2FC010;
  static constexpr std::uint32_t kSize = 16;  // four 32-bit registers
  enum Offset : std::uint32_t { kSipend = 0, kSimask = 4, kSiel = 8, kSivec = 12 };

  static constexpr unsigned kLevels = 8;  // LVL0-LVL7, and IRQ0-IRQ7
  static constexpr std::uint32_t kSourceMask = 0xFFFF0000;  // SIPEND, SIMASK bits 0-15
  static constexpr std::uint32_t irq_bit(unsigned n) { return 0x80000000u >> (2 * n); }
  static constexpr std::uint32_t level_bit(unsigned n) { return 0x40000000u >> (2 * n); }
  static constexpr std::uint32_t kIrqBits = 0xAAAA0000;    // IRQ0 .. IRQ7
  static constexpr std::uint32_t kLevelBits = 0x55550000;  // LVL0 .. LVL7
  // SIEL EDn: the same bit as IRQn's in SIPEND.
  static constexpr std::uint32_t edge_bit(unsigned n) { return irq_bit(n); }

  // SIVEC: the interrupt code, 4 x the source's SIPEND bit number, in the
  // upper byte (its two low bits 0, to index a branch table). With nothing
  // pending and unmasked it reads LVL7's code, 0x3C: best understanding,
  // from the MPC8xx family's controller, which this one follows.
  static constexpr std::uint32_t code_of(unsigned source) { return (4u * source) << 24; }
  static constexpr std::uint32_t kNoSourceCode = 0x3C000000;  // code_of(15)

  // All that decides the request: a restore brings it back.
  struct State {
    std::uint32_t simask;
    std::uint32_t siel;
    std::uint32_t edges;  // IRQ bits latched by a falling edge
    std::uint8_t levels;  // LVL0-LVL7 as driven, LVL0 the LSB
  };

  InterruptController() { reset(); }

  void reset() override;
  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) override;
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) override;
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const override;
  std::string_view reg_name(std::uint32_t addr) const override;
  bool timed() const override { return false; }

  // The request to the core: some pending source is unmasked. Kept, so
  // that asking costs a load.
  bool request() const { return request_; }
  std::uint32_t pending() const;  // SIPEND
  std::uint32_t simask() const { return s_.simask; }
  std::uint32_t vector() const;   // SIVEC
  // Whether LVLn's source can raise the request (its mask bit is set).
  bool level_unmasked(unsigned n) const { return (s_.simask & level_bit(n)) != 0; }

  // Inputs. LVL0-LVL7 as the UIMB drives them, one bit each, LVL0 the LSB.
  void set_levels(std::uint8_t levels);
  std::uint8_t levels() const { return s_.levels; }
  // IRQn asserted (driven low) or released: a back door, as no pin is
  // wired. Throws std::out_of_range for n > 7.
  void set_irq_pin(unsigned n, bool asserted);

  const State& state() const { return s_; }
  void restore(const State& state) {
    s_ = state;
    update();
  }

 private:
  // The register at `addr` and whether it takes an access of `width`.
  Access check(std::uint32_t addr, unsigned width) const {
    if (addr - kBase >= kSize) return Access::BusError;
    if (width != 4 || (addr & 3) != 0) return Access::WidthFault;
    return Access::Ok;
  }
  void update() { request_ = (pending() & s_.simask) != 0; }

  State s_{};
  std::uint8_t pins_ = 0;  // IRQn asserted, bit n: the outside world's
  bool request_ = false;
};

}  // namespace mpc555

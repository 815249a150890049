#pragma once
// Interrupt level of the QSMCM's serial channels.
//
//   addr      name      width  reset   access
//   0x305004  QDSCI_IL  16     0x0000  r/w
//
//   QDSCI_IL: ILDSCI bits 3-7 (0x1F00): the IMB level, 0-31, on which both
//   SCI channels request; bits 0-2 and 8-15 reserved, read 0. Best
//   understanding of the field's place: the upper byte, beside QSPI_IL's
//   ILQSPI in the lower byte of 0x305006 (QSPI_IL is not modeled).
#include <cstdint>
#include <functional>
#include <string_view>

#include "bus/peripheral.hpp"

namespace mpc555 {

class QsmcmLevels final : public Peripheral {
 public:
  static constexpr std::uint32_t kQdsciIl = 0x305004;
  static constexpr std::uint16_t kIldsciMask = 0x1F00;
  static constexpr unsigned kIldsciShift = 8;

  struct State {
    std::uint16_t qdsci_il;
  };

  QsmcmLevels() { reset(); }

  void reset() override;
  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) override;
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) override;
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const override;
  std::string_view reg_name(std::uint32_t addr) const override;
  bool timed() const override { return false; }

  // IMB level of the SCI requests (ILDSCI).
  unsigned sci_level() const { return (s_.qdsci_il & kIldsciMask) >> kIldsciShift; }

  // Called after every change of a level, so the board routes it again.
  void set_change_handler(std::function<void()> handler) { changed_ = std::move(handler); }

  const State& state() const { return s_; }
  void restore(const State& state) { s_ = state; }

 private:
  State s_{};
  std::function<void()> changed_;
};

}  // namespace mpc555

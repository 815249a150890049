#pragma once
// The UIMB's part in interrupts: it carries the requests of the IMB3
// modules, on 32 interrupt levels, to the eight level inputs of the USIU
// interrupt controller.
//
// Modeled: levels 0-7 reach LVL0-LVL7 directly. Levels 8-31 reach nothing:
// the chip samples them only in the multiplexed modes of UMCR IRQMUX (then
// folded onto LVL7, and told apart in UIPEND), and IRQMUX = 00, the reset
// value and what the bring-up writes, samples levels 0-7 alone. The
// multiplexed modes and UIPEND are not modeled.
#include <cstdint>

namespace mpc555::uimb {

inline constexpr unsigned kImbLevels = 32;

// `imb_levels`: bit n set while some module requests on IMB level n.
// Result: bit n set for LVLn of the USIU.
constexpr std::uint8_t siu_levels(std::uint32_t imb_levels) {
  return static_cast<std::uint8_t>(imb_levels & 0xFF);
}

}  // namespace mpc555::uimb

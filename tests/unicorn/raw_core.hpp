#pragma once
// The bare Unicorn core of the tests of the engine itself, with the
// instruction words they run.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>

#include "cpu/memory_map.hpp"
#include "raw_unicorn_core.hpp"

namespace unicorn_test {

constexpr std::uint32_t kCode = mpc555::map::kSramMapBase;  // the page holding the chip's lowest SRAM
constexpr std::uint32_t kPage = mpc555::map::kPageSize;
constexpr std::uint32_t kReturn = kCode + 0x800;  // where test code returns to; never code
constexpr std::uint32_t kBlr = 0x4E800020;

// Instruction words.
constexpr std::uint32_t spr_field(unsigned spr) { return ((spr & 0x1F) << 5) | (spr >> 5); }
constexpr std::uint32_t li(unsigned rd, std::int16_t v) {
  return (14u << 26) | (rd << 21) | static_cast<std::uint16_t>(v);
}
constexpr std::uint32_t lis(unsigned rd, std::uint16_t v) { return (15u << 26) | (rd << 21) | v; }
constexpr std::uint32_t lwz(unsigned rd, std::int16_t d, unsigned ra) {
  return (32u << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(d);
}
constexpr std::uint32_t stw(unsigned rs, std::int16_t d, unsigned ra) {
  return (36u << 26) | (rs << 21) | (ra << 16) | static_cast<std::uint16_t>(d);
}
constexpr std::uint32_t mtspr(unsigned spr, unsigned rs) {
  return (31u << 26) | (rs << 21) | (spr_field(spr) << 11) | (467u << 1);
}
constexpr std::uint32_t mfspr(unsigned rd, unsigned spr) {
  return (31u << 26) | (rd << 21) | (spr_field(spr) << 11) | (339u << 1);
}
constexpr std::uint32_t mftb(unsigned rd, unsigned tbr) {
  return (31u << 26) | (rd << 21) | (spr_field(tbr) << 11) | (371u << 1);
}

// The shared bare core, run as the CPU layer runs test code.
class RawCore : public mpc555::support::RawCore {
 public:
  // Runs code that ends in `blr` from `pc` until it returns, with no
  // instruction count, as the CPU layer runs it (a count puts Unicorn's own
  // hook on every instruction). The stop address lies outside the code: one
  // inside a block changes how that block is translated.
  uc_err run(std::uint32_t pc, std::uint64_t count = 0) {
    set_reg(UC_PPC_REG_LR, kReturn);
    return uc_emu_start(uc(), pc, kReturn, 0, count);
  }
};

}  // namespace unicorn_test

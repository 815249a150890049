#pragma once
// A bare Unicorn PowerPC core with one page of SRAM, as the CPU layer sets
// it up (603e model, big-endian, real mode), for tests of the engine itself.
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace unicorn_test {

constexpr std::uint32_t kCode = 0x3F9000;  // the page holding the chip's lowest SRAM
constexpr std::uint32_t kPage = 0x1000;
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

struct UcClose {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};

class RawCore {
 public:
  RawCore() {
    uc_engine* raw = nullptr;
    ok(uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &raw));
    uc_.reset(raw);
    ok(uc_ctl_set_cpu_model(raw, UC_CPU_PPC32_603E_V4_1));
    ok(uc_mem_map_ptr(raw, kCode, kPage, UC_PROT_ALL, ram_.data()));
  }

  uc_engine* uc() const { return uc_.get(); }

  // Words from `addr` on, as the big-endian guest sees them.
  void put(std::uint32_t addr, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) {
      std::uint8_t* p = &ram_.at(addr - kCode);
      p[0] = static_cast<std::uint8_t>(w >> 24);
      p[1] = static_cast<std::uint8_t>(w >> 16);
      p[2] = static_cast<std::uint8_t>(w >> 8);
      p[3] = static_cast<std::uint8_t>(w);
      addr += 4;
    }
  }
  std::uint32_t word(std::uint32_t addr) const {
    const std::uint8_t* p = &ram_.at(addr - kCode);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }

  // Runs code that ends in `blr` from `pc` until it returns, with no
  // instruction count, as the CPU layer runs it (a count puts Unicorn's own
  // hook on every instruction). The stop address lies outside the code: one
  // inside a block changes how that block is translated.
  uc_err run(std::uint32_t pc, std::uint64_t count = 0) {
    set_reg(UC_PPC_REG_LR, kReturn);
    return uc_emu_start(uc(), pc, kReturn, 0, count);
  }

  std::uint32_t reg(int id) const {
    std::uint32_t v = 0;
    ok(uc_reg_read(uc(), id, &v));
    return v;
  }
  void set_reg(int id, std::uint32_t v) { ok(uc_reg_write(uc(), id, &v)); }

  template <typename F>
  uc_hook hook(int type, F* callback, void* user, std::uint64_t begin = 1, std::uint64_t end = 0) {
    uc_hook h = 0;
    ok(uc_hook_add(uc(), &h, type, reinterpret_cast<void*>(callback), user, begin, end));
    return h;
  }

  static void ok(uc_err err) { ASSERT_EQ(err, UC_ERR_OK) << uc_strerror(err); }

 private:
  std::unique_ptr<uc_engine, UcClose> uc_;
  std::array<std::uint8_t, kPage> ram_{};
};

}  // namespace unicorn_test

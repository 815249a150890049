#pragma once
// A bare Unicorn PowerPC core as the CPU layer sets it up (603e model,
// big-endian, real mode) with the chip's memory map of cpu/memory_map.hpp:
// flash read and execute, SRAM on whole pages from the page it starts in,
// and, when asked, the register space as callbacks. No hooks and no models:
// the baseline of the bench's speed rows and the ground of the tests that
// pin the library's behaviour.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "loader/image.hpp"

namespace mpc555::support {

class RawCore {
 public:
  RawCore();  // throws std::runtime_error when the library refuses

  uc_engine* uc() const { return uc_.get(); }

  // Throws std::runtime_error naming `err` unless it is UC_ERR_OK.
  static void ok(uc_err err);

  // Every register-space region of the board (Board::mmio_regions) as the
  // given callbacks, with `user` for both.
  void map_register_space(uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void* user);
  // The content of `image`'s segments; throws for one outside flash and SRAM.
  void load(const Image& image);

  // Words from `addr` on, as the big-endian guest sees them.
  void put(std::uint32_t addr, std::initializer_list<std::uint32_t> words);
  std::uint32_t word(std::uint32_t addr) const;

  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t v);

  template <typename F>
  uc_hook hook(int type, F* callback, void* user, std::uint64_t begin = 1, std::uint64_t end = 0) {
    uc_hook h = 0;
    ok(uc_hook_add(uc(), &h, type, reinterpret_cast<void*>(callback), user, begin, end));
    return h;
  }

 private:
  // Host bytes of [addr, addr + len) in flash or SRAM; throws elsewhere.
  std::uint8_t* host(std::uint32_t addr, std::uint32_t len);
  const std::uint8_t* host(std::uint32_t addr, std::uint32_t len) const;
  template <typename Self>
  static auto host_of(Self& self, std::uint32_t addr, std::uint32_t len) -> decltype(self.flash_.data());

  struct UcClose {
    void operator()(uc_engine* uc) const { uc_close(uc); }
  };
  std::unique_ptr<uc_engine, UcClose> uc_;
  std::vector<std::uint8_t> flash_, sram_;
};

}  // namespace mpc555::support

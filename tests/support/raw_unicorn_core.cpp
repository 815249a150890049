#include "raw_unicorn_core.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cpu/memory_map.hpp"
#include "models/board.hpp"
#include "util/hex.hpp"

namespace mpc555::support {

RawCore::RawCore() : flash_(map::kFlashSize), sram_(map::kSramMapSize) {
  uc_engine* raw = nullptr;
  ok(uc_open(UC_ARCH_PPC, static_cast<uc_mode>(UC_MODE_PPC32 | UC_MODE_BIG_ENDIAN), &raw));
  uc_.reset(raw);
  ok(uc_ctl_set_cpu_model(raw, UC_CPU_PPC32_603E_V4_1));
  ok(uc_mem_map_ptr(raw, map::kFlashBase, map::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()));
  ok(uc_mem_map_ptr(raw, map::kSramMapBase, map::kSramMapSize, UC_PROT_ALL, sram_.data()));
}

void RawCore::ok(uc_err err) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("raw unicorn: ") + uc_strerror(err));
}

void RawCore::map_register_space(uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void* user) {
  for (const auto& r : Board::mmio_regions()) ok(uc_mmio_map(uc(), r.base, r.size, read, user, write, user));
}

void RawCore::load(const Image& image) {
  for (const Segment& seg : image.segments()) {
    try {
      std::uint8_t* dst = host(seg.addr, static_cast<std::uint32_t>(seg.bytes.size()));
      std::copy(seg.bytes.begin(), seg.bytes.end(), dst);
    } catch (const std::out_of_range& e) {
      throw std::runtime_error(image.path() + ": " + e.what());
    }
  }
}

void RawCore::put(std::uint32_t addr, std::initializer_list<std::uint32_t> words) {
  std::uint8_t* p = host(addr, static_cast<std::uint32_t>(4 * words.size()));
  for (std::uint32_t w : words) {
    *p++ = static_cast<std::uint8_t>(w >> 24);
    *p++ = static_cast<std::uint8_t>(w >> 16);
    *p++ = static_cast<std::uint8_t>(w >> 8);
    *p++ = static_cast<std::uint8_t>(w);
  }
}

std::uint32_t RawCore::word(std::uint32_t addr) const {
  const std::uint8_t* p = host(addr, 4);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t RawCore::reg(int id) const {
  std::uint32_t v = 0;
  ok(uc_reg_read(uc(), id, &v));
  return v;
}

void RawCore::set_reg(int id, std::uint32_t v) { ok(uc_reg_write(uc(), id, &v)); }

template <typename Self>
auto RawCore::host_of(Self& self, std::uint32_t addr, std::uint32_t len) -> decltype(self.flash_.data()) {
  if (addr >= map::kFlashBase && addr - map::kFlashBase < map::kFlashSize &&
      len <= map::kFlashSize - (addr - map::kFlashBase))
    return self.flash_.data() + (addr - map::kFlashBase);
  if (addr >= map::kSramMapBase && addr < map::kSramEnd && len <= map::kSramEnd - addr)
    return self.sram_.data() + (addr - map::kSramMapBase);
  throw std::out_of_range("raw unicorn: " + std::to_string(len) + " bytes at " + hex32(addr) +
                          " lie outside flash and SRAM");
}

std::uint8_t* RawCore::host(std::uint32_t addr, std::uint32_t len) { return host_of(*this, addr, len); }
const std::uint8_t* RawCore::host(std::uint32_t addr, std::uint32_t len) const { return host_of(*this, addr, len); }

}  // namespace mpc555::support

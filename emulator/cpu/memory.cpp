#include "cpu/memory.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "cpu/byte_order.hpp"
#include "cpu/memory_map.hpp"
#include "cpu/unicorn/cpu_core.hpp"
#include "cpu/unicorn/split_page.hpp"
#include "util/hex.hpp"

namespace mpc555 {

using namespace map;

Memory::Memory(Engine& engine, CpuCore& core)
    : engine_(engine),
      core_(core),
      flash_(std::make_shared<std::vector<std::uint8_t>>(kFlashSize)),
      sram_(kSramMapSize) {
  map_ram_at(engine_, kFlashBase, kFlashSize, flash_->data(), false);
  map_ram_at(engine_, kSramBase, kSramEnd - kSramBase, sram_.data() + (kSramBase - kSramMapBase), true);
}

std::uint8_t* Memory::host(std::uint32_t addr, std::uint32_t len) {
  if (addr < kFlashSize && len <= kFlashSize - addr) return flash_writable() + addr;
  if (addr >= kSramMapBase && addr < kSramEnd && len <= kSramEnd - addr) return sram_.data() + (addr - kSramMapBase);
  return nullptr;
}

const std::uint8_t* Memory::host(std::uint32_t addr, std::uint32_t len) const {
  if (addr < kFlashSize && len <= kFlashSize - addr) return flash_->data() + addr;
  if (addr >= kSramMapBase && addr < kSramEnd && len <= kSramEnd - addr) return sram_.data() + (addr - kSramMapBase);
  return nullptr;
}

std::uint32_t Memory::word(std::uint32_t addr) const {
  const std::uint8_t* p = host(addr, 4);
  return p ? load_be32(p) : 0;
}

// The flash buffer is shared with snapshots until someone writes it; the
// writer gets its own copy, mapped in place of the shared one.
std::uint8_t* Memory::flash_writable() {
  if (flash_.use_count() > 1) {
    flash_ = std::make_shared<std::vector<std::uint8_t>>(*flash_);
    engine_.unmap(kFlashBase, kFlashSize);
    engine_.map_ram(kFlashBase, kFlashSize, flash_->data(), false);
    core_.changed(kFlashBase, kFlashSize);
  }
  return flash_->data();
}

void Memory::power_on(const MachineConfig& config, const Image& image) {
  flash_writable();
  if (config.fill == MachineConfig::Fill::Random) {
    std::mt19937_64 rng(config.fill_seed);
    for (auto& b : *flash_) b = static_cast<std::uint8_t>(rng());
    for (auto& b : sram_) b = static_cast<std::uint8_t>(rng());
  } else {
    std::fill(flash_->begin(), flash_->end(), config.fill_byte);
    std::fill(sram_.begin(), sram_.end(), config.fill_byte);
  }
  for (const Segment& seg : image.segments()) {
    std::uint8_t* dst = host(seg.addr, static_cast<std::uint32_t>(seg.bytes.size()));
    if (!dst || (seg.addr >= kSramMapBase && seg.addr < kSramBase)) {
      throw std::invalid_argument(image.path() + ": segment at " + hex32(seg.addr) + " lies outside the chip's memory");
    }
    std::copy(seg.bytes.begin(), seg.bytes.end(), dst);
  }
}

bool Memory::write(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  const std::uint32_t last = addr + static_cast<std::uint32_t>(bytes.size() - 1);
  if (last < addr) return false;
  const bool flash = last < kFlashSize;
  const bool sram = addr >= kSramBase && last < kSramEnd;
  if (!flash && !sram) return false;
  std::copy(bytes.begin(), bytes.end(), host(addr, static_cast<std::uint32_t>(bytes.size())));
  core_.changed(addr, static_cast<std::uint32_t>(bytes.size()));
  return true;
}

void Memory::restore(const State& s) {
  for (std::uint32_t off = 0; off < kSramMapSize;) {
    if (s.sram[off] == sram_[off]) {
      ++off;
      continue;
    }
    std::uint32_t end = off;
    while (end < kSramMapSize && (s.sram[end] != sram_[end] || end - off < 64)) ++end;
    std::copy(s.sram.begin() + off, s.sram.begin() + end, sram_.begin() + off);
    core_.changed(kSramMapBase + off, end - off);
    off = end;
  }
  if (s.flash != flash_ && *s.flash != *flash_) {
    std::copy(s.flash->begin(), s.flash->end(), flash_writable());
    core_.changed(kFlashBase, kFlashSize);
  }
}

}  // namespace mpc555

#pragma once
// The chip's memories as host buffers mapped into the core: the on-chip
// flash (read-only to the core, shared with snapshots until written) and
// the SRAM, with their power-on content and the debugger's byte access.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cpu/machine_types.hpp"
#include "cpu/unicorn/engine.hpp"
#include "loader/image.hpp"

namespace mpc555 {

class CpuCore;

class Memory {
 public:
  struct State {
    std::vector<std::uint8_t> sram;  // from the split page's start
    std::shared_ptr<const std::vector<std::uint8_t>> flash;
  };

  // `core` hears of every change the host makes to guest code.
  Memory(Engine& engine, CpuCore& core);

  // Power-on content (MachineConfig::fill), then the image's segments;
  // throws std::invalid_argument for a segment outside the memories.
  void power_on(const MachineConfig& config, const Image& image);

  // Host bytes of [addr, addr + len) in flash or the SRAM buffer, or null.
  // The writable form gives the flash its own copy first.
  std::uint8_t* host(std::uint32_t addr, std::uint32_t len);
  const std::uint8_t* host(std::uint32_t addr, std::uint32_t len) const;
  std::uint32_t word(std::uint32_t addr) const;  // 0 where there is no memory
  std::span<const std::uint8_t> sram() const { return sram_; }
  std::uint8_t* sram_buffer() { return sram_.data(); }

  // The debugger's view of flash and SRAM proper; writes drop the code
  // they change. False when [addr, addr + len) is not all in one memory.
  bool write(std::uint32_t addr, std::span<const std::uint8_t> bytes);

  State save() const { return State{sram_, flash_}; }
  // Copies back only what differs, so translated code that did not change
  // stays valid.
  void restore(const State& state);

 private:
  std::uint8_t* flash_writable();

  Engine& engine_;
  CpuCore& core_;
  std::shared_ptr<std::vector<std::uint8_t>> flash_;
  std::vector<std::uint8_t> sram_;
};

}  // namespace mpc555

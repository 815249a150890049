#include "raw_unicorn.hpp"

#include <unicorn/unicorn.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/sci.hpp"
#include "models/watchdog.hpp"
#include "raw_unicorn_core.hpp"

namespace mpc555::bench {

namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("raw unicorn: ") + what + ": " + uc_strerror(err));
}

// With TDRE always set the greeting goes out at one service a byte: by this
// service the firmware has long been in the receive wait.
constexpr std::uint64_t kReceiveWaitFrom = 1000;

void empty_block(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

void count_block(uc_engine*, std::uint64_t, std::uint32_t size, void* count) {
  *static_cast<std::uint64_t*>(count) += size / 4;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shared bare core with `image` loaded and the register space as
// callbacks that read as the wait asks, drop writes and count watchdog
// services.
class RawBoard : public support::RawCore {
 public:
  explicit RawBoard(const Image& image) {
    map_register_space(&RawBoard::mmio_read, &RawBoard::mmio_write, this);
    load(image);
  }

  // Services seen, and the count after which the run stops.
  std::uint64_t services = 0;
  std::uint64_t time_from = 0;  // services before the timed ones
  std::uint64_t stop_after = ~0ULL;
  std::uint64_t read_value = 0;
  std::chrono::steady_clock::time_point first_service;
  bool read_pc_on_read = false;
  std::uint64_t instructions = 0;  // by a counting block hook
  std::uint32_t last_read_pc = 0;

 private:
  static std::uint64_t mmio_read(uc_engine* uc, std::uint64_t, unsigned, void* user) {
    auto* b = static_cast<RawBoard*>(user);
    if (b->read_pc_on_read) uc_reg_read(uc, UC_PPC_REG_PC, &b->last_read_pc);
    return b->read_value;
  }
  static void mmio_write(uc_engine* uc, std::uint64_t offset, unsigned, std::uint64_t value, void* user) {
    auto* b = static_cast<RawBoard*>(user);
    // SWSR is the only register in its region at its offset; 0xAA39 ends a service.
    if (value != Watchdog::kServiceSecond || (offset & 0xFFF) != (Watchdog::kSwsr & 0xFFF)) return;
    if (b->services++ == b->time_from) b->first_service = std::chrono::steady_clock::now();
    if (b->services >= b->stop_after) uc_emu_stop(uc);
  }
};

}  // namespace

Speed raw_loop_mips(const Image& image, std::uint64_t passes, bool block_hook) {
  RawBoard b(image);
  if (block_hook) b.hook(UC_HOOK_BLOCK, &empty_block, nullptr);
  // The first bdnz from the entry on (BO = 16: decrement CTR, branch while non-zero).
  std::uint32_t bdnz = image.entry();
  for (int i = 0; i < 64 && (b.word(bdnz) & 0xFFE00003) != 0x42000000; ++i) bdnz += 4;
  const std::uint32_t w = b.word(bdnz);
  if ((w & 0xFFE00003) != 0x42000000) throw std::runtime_error(image.path() + ": no bdnz loop near the entry");
  const std::uint32_t top = bdnz + static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFC));
  const std::uint64_t per_pass = (bdnz - top) / 4 + 1;
  // The stop address is the block after the loop, so the loop's own
  // translation is the one a free run would use.
  auto run = [&](std::uint64_t n) {
    b.set_reg(UC_PPC_REG_CTR, static_cast<std::uint32_t>(n));
    check(uc_emu_start(b.uc(), top, bdnz + 4, 0, 0), "run");
  };
  check(uc_emu_start(b.uc(), image.entry(), top, 0, 0), "run the set-up");  // registers as the loop expects them
  run(1000);  // translate
  Speed s;
  std::uint64_t left = passes;
  const auto t0 = std::chrono::steady_clock::now();
  while (left > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(left, 0xFFFFFFFF);
    run(n);
    left -= n;
  }
  s.wall_seconds = seconds(t0);
  s.instructions = passes * per_pass;
  s.value = static_cast<double>(s.instructions) / s.wall_seconds / 1e6;
  return s;
}

Speed raw_poll_passes_per_second(const Image& image, std::uint64_t passes, bool counting, RawWait wait) {
  RawBoard b(image);
  if (counting) {
    b.read_pc_on_read = true;
    b.hook(UC_HOOK_BLOCK, &count_block, &b.instructions);
  }
  if (wait == RawWait::Receive) {
    b.read_value = Sci::kTdre | Sci::kTc;
    b.time_from = kReceiveWaitFrom;
  }
  b.stop_after = b.time_from + passes + 1;  // time from the first timed service to the last
  constexpr std::uint64_t kTimeoutUs = 60'000'000;  // a firmware that never waits ends here
  check(uc_emu_start(b.uc(), image.entry(), 0xFFFFFFFF, kTimeoutUs, 0), "run");
  Speed s;
  s.wall_seconds = seconds(b.first_service);
  if (b.services < b.stop_after)
    throw std::runtime_error(image.path() + ": the run ended after " + std::to_string(b.services) + " services");
  s.instructions = passes;
  s.value = static_cast<double>(passes) / s.wall_seconds;
  return s;
}

}  // namespace mpc555::bench

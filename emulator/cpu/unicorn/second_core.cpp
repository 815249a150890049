#include "cpu/unicorn/second_core.hpp"

#include <cstring>
#include <exception>
#include <string>

namespace mpc555 {

namespace {

constexpr std::uint32_t kBase = 0x10000;  // where the second core holds the loop
// Each new placement drops the second core's translations, whose space
// Unicorn only gives back on a full flush.
constexpr std::uint64_t kPlacementsPerFlush = 10'000;

}  // namespace

SecondCore::~SecondCore() = default;

Engine* SecondCore::core() {
  if (!core_) {
    try {
      page_ = std::make_unique<std::array<std::uint8_t, 4096>>();
      auto core = std::make_unique<Engine>();
      core->map_ram(kBase, static_cast<std::uint32_t>(page_->size()), page_->data(), false);
      core_ = std::move(core);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return core_.get();
}

SecondCore::Outcome SecondCore::run(Engine& main, std::span<const std::uint8_t> code, std::uint64_t passes) {
  Engine* second = core();
  if (!second) return Outcome::NoCore;
  Engine& core = *second;
  const auto size = static_cast<std::uint32_t>(code.size());
  if (placed_size_ != size || std::memcmp(page_->data(), code.data(), size) != 0) {
    std::memcpy(page_->data(), code.data(), size);
    core.drop_translations(kBase, kBase + page_->size());
    placed_size_ = size;
    if (++placements_ % kPlacementsPerFlush == 0) core.flush_translations();
  }
  CoreRegs regs = main.core_regs();
  const auto ctr = static_cast<std::uint32_t>(regs[kCoreRegCtr]);
  regs[kCoreRegCtr] = passes;
  core.set_core_regs(regs);
  core.set_reg(Reg::Xer, main.reg(Reg::Xer));  // with SO, OV and CA
  const std::string error = core.start(kBase, kBase + size);
  CoreRegs out = core.core_regs();
  if (!error.empty() || core.reg(Reg::Pc) != kBase + size || out[kCoreRegCtr] != 0) return Outcome::NotAsJudged;
  out[kCoreRegCtr] = static_cast<std::uint32_t>(ctr - passes);
  main.set_core_regs(out);
  main.set_reg(Reg::Xer, core.reg(Reg::Xer));
  return Outcome::Ran;
}

}  // namespace mpc555

#include "cpu/unicorn/split_page.hpp"

#include <stdexcept>

#include "cpu/byte_order.hpp"
#include "cpu/memory_map.hpp"
#include "cpu/unicorn/helper_stores.hpp"
#include "util/hex.hpp"

namespace mpc555 {

using namespace map;

void map_ram_at(Engine& engine, std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable) {
  const std::uint32_t head = (kPageSize - base % kPageSize) % kPageSize;
  if (head && base != kSramBase) throw std::logic_error("core: no split page serves a mapping at " + hex32(base));
  engine.map_ram(base + head, size - head, host + head, writable);
}

// Its bad-access callback comes before the machine's, which then sees the
// fetch the pause takes as stopping.
SplitPage::SplitPage(Engine& engine, Memory& memory, CodeCache& code, ServedInstructions& served)
    : engine_(engine), memory_(memory), code_(code), served_(served) {
  engine_.map_callbacks(kSramMapBase, kPageSize, member<&SplitPage::on_read>, member<&SplitPage::on_write>, this);
  engine_.on_bad_access(member<&SplitPage::on_bad_access>, this);
}

bool SplitPage::on_bad_access(BadAccess kind, std::uint32_t addr, unsigned) {
  if (kind == BadAccess::Fetch && !engine_.stopping() && !as_ram_ && addr >= kSramBase && addr < kSramWholePages) {
    engine_.pause(Engine::Pause::SplitCode, Engine::Rest::Discard, addr);
  }
  return false;
}

bool SplitPage::serves(std::uint32_t addr) const {
  return !as_ram_ && addr >= kSramMapBase && addr < kSramWholePages;
}

std::uint64_t SplitPage::on_read(std::uint32_t offset, unsigned size) {
  return access(false, kSramMapBase + offset, size, 0);
}

void SplitPage::on_write(std::uint32_t offset, unsigned size, std::uint64_t value) {
  access(true, kSramMapBase + offset, size, value);
}

std::uint64_t SplitPage::access(bool write, std::uint32_t addr, unsigned size, std::uint64_t value) {
  if (engine_.stopping()) return 0;
  if (addr < kSramBase || size > 8 || addr + size > kSramWholePages) {
    engine_.report_bad_access(write ? BadAccess::Write : BadAccess::Read, addr, size);
    return 0;
  }
  std::uint8_t* p = memory_.sram_buffer() + (addr - kSramMapBase);
  if (!write) return load_be(p, size);
  store_be(p, size, value);
  code_.stored();
  return 0;
}

// Accesses anywhere then cost a little more, as with any data hook.
void SplitPage::map_as_ram() {
  engine_.unmap(kSramMapBase, kPageSize);
  engine_.map_ram(kSramMapBase, kPageSize, memory_.sram_buffer(), true);
  engine_.on_data(kSramMapBase, kSramBase - 1, true, true, member<&SplitPage::on_below_data>, this);
  engine_.on_code(kSramMapBase, kSramBase - 1, member<&SplitPage::on_below_fetch>, this);
  as_ram_ = true;
  code_.drop_all();  // the page's accesses take another path now
  served_.on_helper_access(member<&SplitPage::on_helper_access>, this, true);
}

// A helper-made access that starts in the lower half faults on its first
// access; one that starts above never reaches it.
void SplitPage::on_helper_access(std::uint32_t pc, std::uint32_t) {
  if (!as_ram_ || engine_.stopping()) return;
  const auto op = ppc::decode_mem(memory_.word(pc));
  if (!op) return;
  const std::uint32_t start = op->start(ppc::effective_address(*op, [&](unsigned r) { return engine_.gpr(r); }));
  const unsigned size = ppc::first_access_size(*op, engine_.reg(Reg::Xer));
  if (size && start >= kSramMapBase && start < kSramBase) {
    engine_.report_bad_access(op->store ? BadAccess::Write : BadAccess::Read, start, size);
  }
}

void SplitPage::on_below_data(bool write, std::uint32_t addr, unsigned size) {
  if (!engine_.stopping()) engine_.report_bad_access(write ? BadAccess::Write : BadAccess::Read, addr, size);
}

void SplitPage::on_below_fetch(std::uint32_t pc, std::uint32_t) {
  if (!engine_.stopping()) engine_.report_bad_access(BadAccess::Fetch, pc, 4);
}

}  // namespace mpc555

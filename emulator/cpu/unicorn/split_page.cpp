#include "cpu/unicorn/split_page.hpp"

#include "cpu/byte_order.hpp"
#include "cpu/unicorn/helper_stores.hpp"
#include "cpu/memory_map.hpp"

namespace mpc555 {

using namespace map;

SplitPage::SplitPage(Engine& engine, Memory& memory, CodeCache& code, Faults& faults, Stops& stops)
    : engine_(engine), memory_(memory), code_(code), faults_(faults), stops_(stops) {
  engine_.map_callbacks(kSramMapBase, kPageSize, member<&SplitPage::on_read>, member<&SplitPage::on_write>, this);
}

bool SplitPage::wants_ram(std::uint32_t addr) const { return addr >= kSramBase && addr < kSramWholePages && !as_ram_; }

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
  if (stops_.stopping()) return 0;
  if (addr < kSramBase || size > 8 || addr + size > kSramWholePages) {
    faults_.data_bus_error(write, addr, size, "");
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
  if (as_ram_changed_) as_ram_changed_();
}

// A helper-made access that starts in the lower half faults on its first
// access; one that starts above never reaches it.
void SplitPage::check_helper_access(std::uint32_t pc) {
  if (!as_ram_ || stops_.stopping()) return;
  const auto op = ppc::decode_mem(memory_.word(pc));
  if (!op) return;
  const std::uint32_t start = op->start(ppc::effective_address(*op, [&](unsigned r) { return engine_.gpr(r); }));
  const unsigned size = ppc::first_access_size(*op, engine_.reg(Reg::Xer));
  if (size && start >= kSramMapBase && start < kSramBase) faults_.data_bus_error(op->store, start, size, "");
}

void SplitPage::on_below_data(bool write, std::uint32_t addr, unsigned size) {
  if (!stops_.stopping()) faults_.data_bus_error(write, addr, size, "");
}

void SplitPage::on_below_fetch(std::uint32_t pc, std::uint32_t) {
  if (!stops_.stopping()) faults_.fetch_bus_error(pc);
}

}  // namespace mpc555

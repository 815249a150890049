#include "cpu/split_page.hpp"

#include "cpu/byte_order.hpp"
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
}

void SplitPage::on_below_data(bool write, std::uint32_t addr, unsigned size) {
  if (!stops_.stopping()) faults_.data_bus_error(write, addr, size, "");
}

void SplitPage::on_below_fetch(std::uint32_t pc, std::uint32_t) {
  if (!stops_.stopping()) faults_.fetch_bus_error(pc);
}

}  // namespace mpc555

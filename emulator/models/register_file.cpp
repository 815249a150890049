#include "models/register_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace mpc555 {

RegisterFile::RegisterFile(std::vector<RegisterInfo> table) : table_(std::move(table)) {
  std::sort(table_.begin(), table_.end(),
            [](const RegisterInfo& a, const RegisterInfo& b) { return a.addr < b.addr; });
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const RegisterInfo& r = table_[i];
    if (r.width != 1 && r.width != 2 && r.width != 4) {
      throw std::invalid_argument("register file: " + std::string(r.name) + " has width " +
                                  std::to_string(r.width));
    }
    if (i > 0 && table_[i - 1].addr + table_[i - 1].width > r.addr) {
      throw std::invalid_argument("register file: " + std::string(r.name) + " overlaps " +
                                  std::string(table_[i - 1].name));
    }
  }
  reset();
}

void RegisterFile::reset() {
  values_.resize(table_.size());
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset;
}

long RegisterFile::find(std::uint32_t addr) const {
  auto pos = std::upper_bound(table_.begin(), table_.end(), addr,
                              [](std::uint32_t a, const RegisterInfo& r) { return a < r.addr; });
  if (pos == table_.begin()) return -1;
  --pos;
  return addr - pos->addr < pos->width ? pos - table_.begin() : -1;
}

Access RegisterFile::peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const {
  long i = find(addr);
  if (i < 0) return Access::BusError;
  const RegisterInfo& r = table_[static_cast<std::size_t>(i)];
  if (addr != r.addr || width != r.width) return Access::WidthFault;
  value = values_[static_cast<std::size_t>(i)];
  return Access::Ok;
}

Access RegisterFile::read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos) {
  return peek(addr, width, value);
}

Access RegisterFile::write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos) {
  long i = find(addr);
  if (i < 0) return Access::BusError;
  const RegisterInfo& r = table_[static_cast<std::size_t>(i)];
  if (addr != r.addr || width != r.width) return Access::WidthFault;
  std::uint32_t mask = r.width == 4 ? 0xFFFFFFFFu : (1u << (8 * r.width)) - 1;
  values_[static_cast<std::size_t>(i)] = value & mask;
  return Access::Ok;
}

std::string_view RegisterFile::reg_name(std::uint32_t addr) const {
  long i = find(addr);
  return i < 0 ? std::string_view{} : table_[static_cast<std::size_t>(i)].name;
}

}  // namespace mpc555

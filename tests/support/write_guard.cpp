#include "write_guard.hpp"

#include <cstdio>
#include <stdexcept>

#include "util/hex.hpp"

namespace mpc555::support {

namespace {

std::uint32_t symbol(const Image& image, const char* name) {
  auto s = image.find(name);
  if (!s) throw std::out_of_range(image.path() + ": no symbol " + name);
  return s->addr;
}

}  // namespace

WriteGuard::WriteGuard(const Image& image) {
  const std::uint32_t data_begin = symbol(image, "__DATA_RAM");
  const std::uint32_t data_end = symbol(image, "__BSS_END");
  stack_ = {symbol(image, "__SP_END"), symbol(image, "__SP_INIT"), "stack"};
  for (const auto& s : image.symbols()) {
    if (!s.name.starts_with("serial::") || s.size == 0) continue;
    if (s.addr >= data_begin && s.addr + s.size <= data_end) allowed_.push_back({s.addr, s.addr + s.size, s.name});
  }
  if (allowed_.empty()) throw std::out_of_range(image.path() + ": no globals of module serial");
  allowed_.push_back(stack_);
  stack_low_ = stack_.end;
}

void WriteGuard::attach(Machine& machine) {
  machine.set_ram_write_hook([this](std::uint32_t pc, std::uint32_t addr, unsigned size) { on_write(pc, addr, size); });
}

void WriteGuard::clear() {
  stray_.reset();
  strays_ = 0;
  stack_low_ = stack_.end;
}

bool WriteGuard::allows(std::uint32_t addr, unsigned size) const {
  for (const auto& r : allowed_)
    if (addr >= r.begin && addr + size <= r.end) return true;
  return false;
}

void WriteGuard::on_write(std::uint32_t pc, std::uint32_t addr, unsigned size) {
  if (addr >= stack_.begin && addr < stack_.end && addr < stack_low_) stack_low_ = addr;
  if (!armed_ || allows(addr, size)) return;
  ++strays_;
  if (!stray_) stray_ = StrayWrite{pc, addr, size};
}

std::string WriteGuard::describe(const StrayWrite& w) const {
  std::string where = "outside every allowed range";
  std::uint32_t best = 0xFFFFFFFF;
  for (const auto& r : allowed_) {
    if (w.addr >= r.end && w.addr - r.end < best) {
      best = w.addr - r.end;
      where = best == 0 ? "just past " + r.name : std::to_string(best) + " bytes past " + r.name;
    } else if (w.addr < r.begin && r.begin - w.addr < best) {
      best = r.begin - w.addr;
      where = std::to_string(best) + " bytes before " + r.name;
    } else if (w.addr >= r.begin && w.addr < r.end) {
      where = "across the end of " + r.name;
      break;
    }
  }
  return "write of " + std::to_string(w.size) + (w.size == 1 ? " byte" : " bytes") + " at " + hex32(w.addr) +
         " (pc " + hex32(w.pc) + "), " + where;
}

}  // namespace mpc555::support

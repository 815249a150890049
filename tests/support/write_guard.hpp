#pragma once
// Write guard for calls into the console module of the real image: every
// guest store to SRAM is checked against the ranges such a call may touch (the module's
// globals by their symbols and the stack), and the lowest stack address
// written is kept as the stack's high-water mark.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu/machine.hpp"

namespace mpc555::support {

struct AddressRange {
  std::uint32_t begin;
  std::uint32_t end;  // exclusive
  std::string name;
};

struct StrayWrite {
  std::uint32_t pc;
  std::uint32_t addr;
  unsigned size;
};

class WriteGuard {
 public:
  // Allowed: every `serial::` object inside the RAM data (__DATA_RAM up to
  // __BSS_END) and the stack (__SP_END up to __SP_INIT). Throws
  // std::out_of_range when the image lacks one of those symbols.
  explicit WriteGuard(const Image& image);

  // A store of `size` bytes at `addr` lies wholly in one allowed range.
  bool allows(std::uint32_t addr, unsigned size) const;

  // Installs the RAM write hook on `machine`; the guard must outlive it.
  void attach(Machine& machine);

  // Checking is off while disarmed (start-up, host-side set-up); the stack
  // mark is kept either way.
  void arm(bool on) { armed_ = on; }
  void clear();  // forget the stray write and the stack mark

  const std::optional<StrayWrite>& stray() const { return stray_; }
  std::uint64_t strays() const { return strays_; }
  // Lowest stack address written since clear(); __SP_INIT when none was.
  std::uint32_t stack_low() const { return stack_low_; }
  std::uint32_t stack_begin() const { return stack_.begin; }
  std::uint32_t stack_end() const { return stack_.end; }
  const std::vector<AddressRange>& allowed() const { return allowed_; }

  // "write of 1 byte at 0x003FF0D0 (pc 0x003FA2C4), just past serial::inbuf"
  std::string describe(const StrayWrite& write) const;

 private:
  void on_write(std::uint32_t pc, std::uint32_t addr, unsigned size);

  std::vector<AddressRange> allowed_;
  AddressRange stack_;
  bool armed_ = false;
  std::optional<StrayWrite> stray_;
  std::uint64_t strays_ = 0;
  std::uint32_t stack_low_;
};

}  // namespace mpc555::support

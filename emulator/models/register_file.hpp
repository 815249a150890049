#pragma once
// Registers that the firmware configures and the board does not otherwise
// act on: each one reads back what was last written to it, at its address
// and width. The table gives the name and the reset value.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "bus/peripheral.hpp"

namespace mpc555 {

struct RegisterInfo {
  std::uint32_t addr;
  unsigned width;          // bytes: 2 or 4
  std::string_view name;   // chip mnemonic; must outlive the file (literals)
  std::uint32_t reset;
};

class RegisterFile final : public Peripheral {
 public:
  using State = std::vector<std::uint32_t>;  // one value per register, table order

  // Throws std::invalid_argument for overlapping entries or widths other
  // than 1, 2 or 4.
  explicit RegisterFile(std::vector<RegisterInfo> table);
  RegisterFile(std::initializer_list<RegisterInfo> table)
      : RegisterFile(std::vector<RegisterInfo>(table)) {}

  void reset() override;
  Access read(std::uint32_t addr, unsigned width, std::uint32_t& value, Picos now) override;
  Access write(std::uint32_t addr, unsigned width, std::uint32_t value, Picos now) override;
  Access peek(std::uint32_t addr, unsigned width, std::uint32_t& value) const override;
  std::string_view reg_name(std::uint32_t addr) const override;
  bool timed() const override { return false; }

  const std::vector<RegisterInfo>& table() const { return table_; }  // sorted by address

  const State& state() const { return values_; }
  void restore(const State& state) { values_ = state; }

 private:
  // Index of the register whose bytes include `addr`, or -1.
  long find(std::uint32_t addr) const;

  std::vector<RegisterInfo> table_;
  State values_;
};

}  // namespace mpc555

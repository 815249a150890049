#pragma once
// The alignment exception the library misses. The MPC5xx core refuses
// lmw, stmw and the floating-point loads and stores whose address is not
// a word boundary; Unicorn's 603e runs them as they come
// (tests/unicorn/alignment_test.cpp) and raises alignment only for lwarx
// and stwcx. Each such instruction is looked at before it runs, at its
// served-instruction hook, and a refused one is reported as the library
// reports the alignment it does raise: the machine sees one kind of
// alignment exception, from an instruction that changed nothing.
#include <cstdint>
#include <optional>

#include "cpu/exceptions.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/served_instructions.hpp"

namespace mpc555 {

class AlignmentCheck {
 public:
  AlignmentCheck(Engine& engine, ServedInstructions& served);

  // The loads and stores that must be word-aligned and that the library
  // does not check.
  static bool checked(std::uint32_t word);

 private:
  static std::optional<RaisedException> refuses(void* self, std::uint32_t pc, std::uint32_t word);

  Engine& engine_;
};

}  // namespace mpc555

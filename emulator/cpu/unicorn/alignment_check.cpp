#include "cpu/unicorn/alignment_check.hpp"

#include "cpu/exception_table.hpp"
#include "cpu/ppc_decode.hpp"
#include "cpu/unicorn/helper_stores.hpp"

namespace mpc555 {

namespace {

// Floating-point loads and stores: primary opcodes 48-55, and these of 31.
bool floating_point(std::uint32_t word) {
  const unsigned primary = word >> 26;
  if (primary >= 48 && primary <= 55) return true;  // lfs lfsu lfd lfdu stfs stfsu stfd stfdu
  if (primary != 31) return false;
  switch ((word >> 1) & 0x3FF) {
    case 535: case 567: case 599: case 631:  // lfsx lfsux lfdx lfdux
    case 663: case 695: case 727: case 759:  // stfsx stfsux stfdx stfdux
    case 983:                                // stfiwx
      return true;
    default: return false;
  }
}

bool multiple(std::uint32_t word) {
  const unsigned primary = word >> 26;
  return primary == 46 || primary == 47;  // lmw stmw
}

// The library raises alignment for lwarx, but stores stwcx. as it comes.
bool store_conditional(std::uint32_t word) { return word >> 26 == 31 && ((word >> 1) & 0x3FF) == 150; }

}  // namespace

AlignmentCheck::AlignmentCheck(Engine& engine, ServedInstructions& served) : engine_(engine) {
  served.guard_with(ServedInstructions::Guard{&AlignmentCheck::checked, &AlignmentCheck::refuses, this});
}

bool AlignmentCheck::checked(std::uint32_t word) {
  return multiple(word) || store_conditional(word) || floating_point(word);
}

std::optional<RaisedException> AlignmentCheck::refuses(void* self, std::uint32_t pc, std::uint32_t word) {
  const Engine& engine = static_cast<AlignmentCheck*>(self)->engine_;
  // With MSR[FP] clear a floating-point access is unavailable before its
  // address counts; the library raises that itself.
  if (floating_point(word) && !(engine.reg(Reg::Msr) & msr::kFp)) return std::nullopt;
  const std::optional<ppc::MemOp> op = ppc::decode_mem(word);
  if (!op) return std::nullopt;
  const std::uint32_t ea = ppc::effective_address(*op, [&engine](unsigned r) { return engine.gpr(r); });
  if (ea % 4 == 0) return std::nullopt;
  return RaisedException{Exception::Alignment, ProgramCause::None, pc, pc, word, 0};
}

}  // namespace mpc555

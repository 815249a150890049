#pragma once
// The stores an instruction that Unicorn carries out in a C helper makes
// (ppc::helper_access), worked out from its registers before it runs,
// piece by piece as the helper stores them: no data hook sees them.
#include <cstdint>

#include "cpu/ppc_decode.hpp"

namespace mpc555::ppc {

inline constexpr std::uint32_t kXerByteCount = 0x7F;

// (rA|0) + rB or + d; `gpr(n)` reads rn.
template <typename Gpr>
std::uint32_t effective_address(const MemOp& op, Gpr&& gpr) {
  const std::uint32_t base = op.ra ? gpr(op.ra) : 0;
  return base + (op.indexed ? gpr(op.rb) : static_cast<std::uint32_t>(op.disp));
}

// Size of the first access of `op`, 0 when it makes none (stswx/lswx
// with a byte count of 0).
inline unsigned first_access_size(const MemOp& op, std::uint32_t xer) {
  if (op.kind == MemOp::Kind::String && op.indexed && (xer & kXerByteCount) == 0) return 0;
  const unsigned span = op.kind == MemOp::Kind::String && op.indexed ? (xer & kXerByteCount) : op.span();
  return span < 4 ? span : 4;
}

// Calls store(addr, size) for each store of `op` at effective address `ea`
// (`xer` gives the byte count of stswx).
template <typename Store>
void each_helper_store(const MemOp& op, std::uint32_t ea, std::uint32_t xer, Store&& store) {
  if (!op.store) return;
  switch (op.kind) {
    case MemOp::Kind::Multiple:
      for (unsigned r = op.rd; r < 32; ++r, ea += 4) store(ea, 4u);
      return;
    case MemOp::Kind::String: {
      unsigned n = op.indexed ? (xer & kXerByteCount) : (op.string_len ? op.string_len : 32);
      for (; n > 3; n -= 4, ea += 4) store(ea, 4u);  // whole registers first,
      if (n >= 2) store(ea, 2u), ea += 2, n -= 2;     // then a halfword
      if (n == 1) store(ea, 1u);                      // and a byte
      return;
    }
    case MemOp::Kind::Cache:
      store(op.start(ea), op.span());
      return;
    case MemOp::Kind::Plain:
      store(ea, op.bytes);
      return;
  }
}

}  // namespace mpc555::ppc

#include "cpu/idle_skipper_loop.hpp"

#include <algorithm>

#include "cpu/ppc_decode.hpp"

namespace mpc555 {

namespace {

constexpr unsigned kMaxInsns = 64;

// The work a flag loop does besides its loads: compares, logic, rotates
// and adds that leave XER alone (SO, OV and CA are not in the registers
// compared, and SO goes into every compare), and its branch.
bool plain_work(std::uint32_t w) {
  const unsigned primary = w >> 26;
  switch (primary) {
    case 10: case 11: case 14: case 15: case 20: case 21: case 23:  // cmpli cmpi addi addis rlwimi rlwinm rlwnm
    case 24: case 25: case 26: case 27: case 28: case 29:           // ori oris xori xoris andi. andis.
      return true;
    case 31: break;
    default: return false;
  }
  const unsigned xo10 = (w >> 1) & 0x3FF;
  switch (xo10) {
    case 0: case 32:                                    // cmp cmpl
    case 28: case 60: case 124: case 284: case 316:     // and andc nor eqv xor
    case 412: case 444: case 476: case 954: case 922:   // orc or nand extsb extsh
    case 26: case 24: case 536:                         // cntlzw slw srw
      return true;
    default: break;
  }
  const unsigned xo9 = (w >> 1) & 0x1FF;
  const bool overflow = (w >> 10) & 1;
  return !overflow && (xo9 == 266 || xo9 == 40 || xo9 == 235);  // add subf mullw
}

bool plain_load(std::uint32_t w) {
  const auto op = ppc::decode_mem(w);
  return op && !op->store && !op->update && op->kind == ppc::MemOp::Kind::Plain;
}

bool branch(std::uint32_t w) {
  const unsigned primary = w >> 26;
  return primary == 16 || primary == 18;  // bc, b
}

}  // namespace

void ReadOnlyLoop::judge(std::uint32_t pc, std::uint32_t size, std::uint64_t epoch) {
  judged_ = Judged{pc, size, epoch, false};
  look_.count = kNone;
  fails_ = 0;
  next_look_ = 0;
  const unsigned insns = size / 4;
  if (insns < 2 || insns > kMaxInsns || !memory_.host(pc, size)) return;
  for (unsigned i = 0; i + 1 < insns; ++i) {
    const std::uint32_t w = memory_.word(pc + 4 * i);
    if (!plain_work(w) && !plain_load(w)) return;
  }
  judged_.reads_only = branch(memory_.word(pc + size - 4));
}

bool ReadOnlyLoop::idle(std::uint32_t pc, std::uint32_t size, std::uint64_t executed, std::uint64_t activity) {
  if (executed < next_look_ && pc == judged_.pc && size == judged_.size) return false;
  const std::uint64_t epoch = core_.memory_epoch();  // moves with every store, and with code the host changed
  if (pc != judged_.pc || size != judged_.size || epoch != judged_.epoch) judge(pc, size, epoch);
  if (!judged_.reads_only) return false;
  const std::uint64_t insns = size / 4;
  const CoreRegs regs = engine_.core_regs();
  if (look_.count != kNone && look_.count + insns == executed) {
    if (look_.activity == activity && look_.epoch == epoch && look_.regs == regs) return true;
    fails_ = std::min(fails_ + 1, 8u);
    next_look_ = executed + (insns << fails_);
    look_.count = kNone;
    return false;
  }
  look_ = Look{executed, activity, epoch, regs};
  return false;
}

}  // namespace mpc555

#include "cpu/unicorn/access_locator.hpp"

#include <algorithm>

#include "cpu/byte_order.hpp"

namespace mpc555 {

namespace {
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// An unsplit store to the register space is aligned (a misaligned one
// comes as single bytes), and a byte is never split; other forms than a
// plain load or store are placed without their address.
bool settles(const ppc::MemOp& op, unsigned size, bool write) {
  return op.kind != ppc::MemOp::Kind::Plain || op.bytes == 1 || (write && size == op.bytes);
}

// Blocks are a few words: compared here, word by word, without a call.
bool same_words(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes) {
  for (std::uint32_t i = 0; i < bytes; i += 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

AccessLocator::Decoded& AccessLocator::check_decoded(Decoded& d, std::uint32_t start, std::uint32_t bytes) {
  const std::uint64_t epoch = code_.code_epoch();
  const std::uint8_t* code = memory_.host(start, bytes);
  if (!code) {
    d = Decoded{};
    return d;
  }
  current_ = &d;
  d.epoch = epoch;
  if (d.start == start && d.bytes == bytes && same_words(d.code.data(), code, bytes)) return d;
  d.start = start;
  d.bytes = bytes;
  d.code.assign(code, code + bytes);
  d.ops.clear();
  d.writes.clear();
  d.n_verdicts = 0;
  for (std::uint32_t i = 0; i < bytes / 4; ++i) {
    const std::uint32_t insn = load_be32(code + 4 * i);
    if (auto op = ppc::decode_mem(insn)) d.ops.push_back(Op{i, *op, op->span()});
    d.writes.push_back(ppc::gpr_writes(insn));
  }
  return d;
}

Located AccessLocator::search(const Decoded& d, std::uint32_t addr, unsigned size, bool write) {
  const std::uint32_t block_start = clock_.block_start();
  const std::uint32_t block_insns = clock_.block_insns();
  std::array<std::uint32_t, 32> gpr;  // read as needed: `have` says which
  std::uint32_t have = 0;
  auto gpr_value = [&](unsigned r) {
    if (!(have & (1u << r))) {
      gpr[r] = engine_.gpr(r);
      have |= 1u << r;
    }
    return gpr[r];
  };
  struct Candidate {
    std::uint32_t index;
    std::uint32_t base_regs;
    bool misaligned;
    std::uint32_t ea;
    unsigned bytes;
  };
  std::array<Candidate, 8> cands;  // the first n are set
  std::size_t n = 0;
  const std::uint32_t first = last_mem_ < 0 ? 0 : static_cast<std::uint32_t>(last_mem_);
  std::uint32_t fallback = kNone;
  for (const Op& o : d.ops) {
    if (o.index < first || n >= cands.size()) continue;
    const ppc::MemOp& op = o.op;
    if (op.store != write) continue;
    const bool again = static_cast<int>(o.index) == last_mem_;
    if (again && op.kind == ppc::MemOp::Kind::Plain && op.bytes <= size) continue;
    if (fallback == kNone) fallback = o.index;
    std::uint32_t ea = op.ra ? gpr_value(op.ra) : 0;
    ea += op.indexed ? gpr_value(op.rb) : static_cast<std::uint32_t>(op.disp);
    const std::uint64_t lo = op.start(ea), hi = lo + o.span;  // dcbz: the whole line
    if (addr < hi && lo < static_cast<std::uint64_t>(addr) + size) {
      std::uint32_t bases = op.ra ? 1u << op.ra : 0;
      if (op.indexed) bases |= 1u << op.rb;
      const bool split = op.kind == ppc::MemOp::Kind::Plain && (ea & (op.bytes - 1)) != 0;  // sizes are powers of 2
      cands[n++] = Candidate{o.index, bases, split, ea, op.bytes};
    }
  }
  if (n == 0) {
    const std::uint32_t i = fallback != kNone ? fallback : std::min(first, block_insns ? block_insns - 1 : 0);
    return Located{block_start + 4 * i, i, false};
  }
  const Candidate& c = cands[0];
  if (n > 1) {
    // The first match is right unless its address registers changed
    // after it: then it may have run earlier on other values. Hook this
    // block's loads and stores so later runs of it are exact.
    std::uint32_t written = 0;
    for (std::uint32_t k = c.index + 1; k <= cands[n - 1].index; ++k) written |= d.writes[k];
    if (written & c.base_regs) request_instrument(block_start, block_insns);
  }
  return Located{block_start + 4 * c.index, c.index, c.misaligned, c.ea, c.bytes};
}

// The loads (or stores) that may make this access all address the same
// bytes, as the current registers give them: all of them match or none
// does, and either way the first is the one. The registers are then read
// only to tell a misaligned plain access, and not at all where the access
// itself settles that: an unsplit store to the register space is aligned
// (a misaligned one comes as single bytes), and a byte is never split.
// Blocks where the choice would hook the block take the full search.
inline bool AccessLocator::find_shared_form(Decoded& d, std::uint32_t addr, unsigned size, bool write, Located& at) {
  const Op* lead = nullptr;
  bool known = false;
  for (unsigned i = 0; i < d.n_verdicts; ++i) {
    const Verdict& v = d.verdicts[i];
    if (v.after == last_mem_ && v.size == size && v.write == write) {
      lead = v.lead;
      known = true;
      break;
    }
  }
  if (!known) {
    lead = shared_lead(d, size, write);
    if (d.n_verdicts < d.verdicts.size()) {
      d.verdicts[d.n_verdicts++] = Verdict{last_mem_, size, write, lead, lead && settles(lead->op, size, write)};
    }
  }
  if (!lead) return false;
  at = Located{clock_.block_start() + 4 * lead->index, lead->index, false};
  if (!settles(lead->op, size, write)) place_plain(*lead, addr, size, at);
  return true;
}

void AccessLocator::place_plain(const Op& lead, std::uint32_t addr, unsigned size, Located& at) const {
  const ppc::MemOp& op = lead.op;
  std::uint32_t ea = op.ra ? engine_.gpr(op.ra) : 0;
  ea += op.indexed ? engine_.gpr(op.rb) : static_cast<std::uint32_t>(op.disp);
  const std::uint64_t hi = static_cast<std::uint64_t>(ea) + lead.span;
  if (addr < hi && ea < static_cast<std::uint64_t>(addr) + size) {
    at.misaligned = (ea & (op.bytes - 1)) != 0;
    at.ea = ea;
    at.bytes = op.bytes;
  }
}

Located AccessLocator::find(std::uint32_t addr, unsigned size, bool write) {
  if (exact_valid_ && clock_.in_block(exact_pc_)) {
    Located at{exact_pc_, clock_.index_of(exact_pc_), false};
    misaligned_at(at);
    return at;
  }
  Decoded& d = decoded();
  Located at;
  if (find_shared_form(d, addr, size, write, at)) return at;
  return search(d, addr, size, write);
}

const AccessLocator::Op* AccessLocator::shared_lead(const Decoded& d, unsigned size, bool write) const {
  const std::uint32_t first = last_mem_ < 0 ? 0 : static_cast<std::uint32_t>(last_mem_);
  const Op* lead = nullptr;
  const Op* last = nullptr;  // the last of the first eight, as the full search keeps
  unsigned n = 0;
  for (const Op& o : d.ops) {
    const ppc::MemOp& op = o.op;
    if (o.index < first || op.store != write) continue;
    if (static_cast<int>(o.index) == last_mem_ && op.kind == ppc::MemOp::Kind::Plain && op.bytes <= size) continue;
    if (!lead) {
      lead = &o;
    } else if (o.span != lead->span || op.kind != lead->op.kind || op.bytes != lead->op.bytes ||
               op.ra != lead->op.ra || op.indexed != lead->op.indexed ||
               (op.indexed ? op.rb != lead->op.rb : op.disp != lead->op.disp)) {
      return nullptr;
    }
    if (++n <= 8) last = &o;
  }
  if (!lead) return nullptr;
  const ppc::MemOp& op = lead->op;
  if (n > 1) {
    std::uint32_t bases = op.ra ? 1u << op.ra : 0;
    if (op.indexed) bases |= 1u << op.rb;
    std::uint32_t written = 0;
    for (std::uint32_t k = lead->index + 1; k <= last->index; ++k) written |= d.writes[k];
    if (written & bases) return nullptr;
  }
  return lead;
}

void AccessLocator::misaligned_at(Located& at) const {
  const auto op = ppc::decode_mem(memory_.word(at.pc));
  if (!op || op->kind != ppc::MemOp::Kind::Plain) return;
  std::uint32_t ea = op->ra ? engine_.gpr(op->ra) : 0;
  ea += op->indexed ? engine_.gpr(op->rb) : static_cast<std::uint32_t>(op->disp);
  at.misaligned = ea % op->bytes != 0;
  at.ea = ea;
  at.bytes = op->bytes;
}

void AccessLocator::request_instrument(std::uint32_t start, std::uint32_t insns) {
  if (instrumented_blocks_.count(start)) return;
  instrument_queue_.emplace_back(start, insns);  // the hooks apply from the next run of the block
}

void AccessLocator::on_access_insn(std::uint32_t pc, std::uint32_t) {
  exact_pc_ = pc;
  exact_valid_ = true;
}

void AccessLocator::apply_instrumentation() {
  for (auto [start, insns] : instrument_queue_) {
    if (!instrumented_blocks_.insert(start).second) continue;
    for (std::uint32_t i = 0; i < insns; ++i) {
      const std::uint32_t a = start + 4 * i;
      if (ppc::decode_mem(memory_.word(a))) engine_.on_code(a, a, member<&AccessLocator::on_access_insn>, this);
    }
    code_.drop(start, start + 4ULL * insns);
  }
  instrument_queue_.clear();
}

}  // namespace mpc555

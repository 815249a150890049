#pragma once
// Which instruction of the current block makes a data access. Unicorn
// reports the block's pc in memory callbacks, but the general registers
// are current there, so the load or store whose effective address matches
// is the one executing. Where that is ambiguous (two candidates, the
// first one's address registers changed after it), the block's loads and
// stores get code hooks, and later runs of it are exact.
#include <array>
#include <cstring>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "cpu/memory.hpp"
#include "cpu/ppc_decode.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/virtual_clock.hpp"

namespace mpc555 {

struct Located {
  std::uint32_t pc = 0;
  std::uint32_t index = 0;  // instruction index in the block
  bool misaligned = false;  // a plain access whose address is not a multiple of its size
  std::uint32_t ea = 0;
  unsigned bytes = 0;
};

class AccessLocator {
 public:
  AccessLocator(Engine& engine, const Memory& memory, CodeCache& code, const VirtualClock& clock)
      : engine_(engine), memory_(memory), code_(code), clock_(clock) {}

  // A new block starts: nothing located in it yet.
  void enter_block() {
    last_mem_ = -1;
    exact_valid_ = false;
    current_ = nullptr;
  }
  [[gnu::always_inline]] Located locate(std::uint32_t addr, unsigned size, bool write) {
    Located at;
    if (!quick(addr, size, write, at)) at = find(addr, size, write);
    last_mem_ = static_cast<int>(at.index);
    return at;
  }
  // The same answer, for an observer of an access that something else
  // carries out (and locates) after it.
  Located peek(std::uint32_t addr, unsigned size, bool write) { return find(addr, size, write); }
  // Hooks requested while the engine ran; applied between starts. A
  // request made in a block waits for the next block start (the run loop
  // pauses there while one is due): a pause asked for during an access
  // would end the start right after it, with the library's pc not there.
  bool instrument_due() const { return !instrument_queue_.empty(); }
  void apply_instrumentation();

 private:
  // The loads and stores of a block, decoded once; checked against the
  // code where it may have changed since (CodeCache::code_epoch), so
  // changed code never answers from an old decode.
  struct Op {
    std::uint32_t index;
    ppc::MemOp op;
    std::uint32_t span;  // op.span()
  };
  // Which load or store the shared-form rule picks after the access at
  // `after` (-1: none yet) for accesses of this direction and size; null
  // where the full search must decide. It depends on the code alone.
  struct Verdict {
    int after;
    unsigned size;
    bool write;
    const Op* lead;
    bool settled;  // the access alone settles it: no register tells a misaligned one
  };
  struct Decoded {
    std::uint32_t start = 1;  // never a block start: empty
    std::uint32_t bytes = 0;  // code.size()
    std::vector<std::uint8_t> code;  // the block's bytes as decoded
    std::vector<Op> ops;
    std::vector<std::uint32_t> writes;  // general registers each instruction writes
    std::array<Verdict, 4> verdicts{};  // the first n_verdicts are set
    unsigned n_verdicts = 0;
    std::uint64_t epoch = 0;  // code_.code_epoch() when `code` was last found in memory
  };
  [[gnu::always_inline]] Decoded& decoded() {
    const std::uint32_t start = clock_.block_start();
    const std::uint32_t bytes = 4 * clock_.block_insns();
    if (current_ && current_->start == start && current_->bytes == bytes) return *current_;
    Decoded& d = decoded_[(start >> 2) % decoded_.size()];
    if (d.start == start && d.bytes == bytes && d.epoch == code_.code_epoch()) {
      current_ = &d;
      return d;
    }
    return check_decoded(d, start, bytes);
  }
  [[gnu::noinline]] Decoded& check_decoded(Decoded& d, std::uint32_t start, std::uint32_t bytes);
  // The common case, inline: a block checked before, whose verdict for
  // this access is known; the registers are read only where they tell a
  // misaligned plain access.
  [[gnu::always_inline]] bool quick(std::uint32_t addr, unsigned size, bool write, Located& at) {
    if (exact_valid_) return false;
    const std::uint32_t start = clock_.block_start();
    const std::uint32_t bytes = 4 * clock_.block_insns();
    const std::uint32_t key = memo_key(last_mem_, size, write);
    Memo& m = memo_[((start ^ (key << 22)) * 0x9E3779B1u) >> 27];  // 32 entries
    if (m.start == start && m.key == key && m.bytes == bytes && m.epoch == code_.code_epoch()) {
      at = Located{start + 4 * m.lead.index, m.lead.index, false};
      if (!m.settled) place_plain(m.lead, addr, size, at);
      return true;
    }
    const Decoded& d = decoded();
    for (unsigned i = 0; i < d.n_verdicts; ++i) {
      const Verdict& v = d.verdicts[i];
      if (v.after != last_mem_ || v.size != size || v.write != write) continue;
      if (!v.lead) return false;
      m = Memo{start, bytes, key, d.epoch, *v.lead, v.settled};
      at = Located{start + 4 * v.lead->index, v.lead->index, false};
      if (!v.settled) place_plain(*v.lead, addr, size, at);
      return true;
    }
    return false;
  }
  // Where the registers show a misaligned plain access.
  [[gnu::noinline]] void place_plain(const Op& lead, std::uint32_t addr, unsigned size, Located& at) const;
  [[gnu::noinline]] Located find(std::uint32_t addr, unsigned size, bool write);
  inline bool find_shared_form(Decoded& d, std::uint32_t addr, unsigned size, bool write, Located& at);
  const Op* shared_lead(const Decoded& d, unsigned size, bool write) const;
  [[gnu::noinline]] Located search(const Decoded& d, std::uint32_t addr, unsigned size, bool write);
  void misaligned_at(Located& at) const;
  void on_access_insn(std::uint32_t pc, std::uint32_t size);
  void request_instrument(std::uint32_t start, std::uint32_t insns);

  Engine& engine_;
  const Memory& memory_;
  CodeCache& code_;
  const VirtualClock& clock_;
  int last_mem_ = -1;  // index of the last access located in this block
  std::uint32_t exact_pc_ = 0;  // from an access hook, for this block
  bool exact_valid_ = false;
  std::array<Decoded, 64> decoded_;
  // Verdicts found, by block, the access before and the kind of this one:
  // one look instead of the block's decode and its verdicts. A memo holds
  // while code has not changed since the decode it came from.
  struct Memo {
    std::uint32_t start = 1;  // never a block start: empty
    std::uint32_t bytes = 0;
    std::uint32_t key = 0;  // memo_key()
    std::uint64_t epoch = 0;
    Op lead{};
    bool settled = false;
  };
  static std::uint32_t memo_key(int after, unsigned size, bool write) {
    return (static_cast<std::uint32_t>(after + 1) << 4) | (size << 1) | (write ? 1u : 0u);
  }
  std::array<Memo, 32> memo_;  // indexed by the top 5 bits of a hash
  // The decode checked for the block running now: it runs the code as
  // translated, so a later access in it needs no second check.
  Decoded* current_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> instrument_queue_;
  std::set<std::uint32_t> instrumented_blocks_;
};

}  // namespace mpc555

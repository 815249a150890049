#pragma once
// Instructions that need a code hook of their own. Those Unicorn cannot
// be trusted with (timebase and decrementer moves crash it; IMMR and
// BBCMCR moves are no-ops in it; its mtmsr and rfi set MSR bits the core
// lacks) go to the machine's InstructionServer in place of running; while helper-access hooks are set, the loads and
// stores that data hooks do not see go to them before they run. New
// translated blocks are scanned before they run, and so is code the host
// changes.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cpu/byte_order.hpp"
#include "cpu/exceptions.hpp"
#include "cpu/memory.hpp"
#include "cpu/ppc_decode.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/engine.hpp"

namespace mpc555 {

// What the machine does in place of the instructions it serves itself.
class InstructionServer {
 public:
  // How the core goes on after a served move: from the next instruction
  // after a pc write, which ends the block, or in the same block.
  enum class Goes : bool { AfterPcWrite, InBlock };
  // A move to or from an SPR the library is not trusted with
  // (ppc::served_spr_move), at `pc`; `value` holds rS of an mtspr, and
  // receives rD of an mfspr. True: the instruction completes and the core
  // goes on after it as `goes` says; false: the machine stopped the run
  // before it.
  virtual bool move_spr(const ppc::SprMove& move, std::uint32_t pc, std::uint32_t& value, Goes goes) = 0;
  // mtmsr at `pc`: `value` holds rS and what the MSR receives (less
  // kForeignMsrBits, which the core never hands to the library). True:
  // done, the core goes on after it.
  virtual bool move_to_msr(std::uint32_t pc, std::uint32_t& value) = 0;
  // rfi at `pc`, for a machine that returns from its exceptions itself:
  // true when it set the pc (to `to`) and MSR, or stopped the run. False
  // leaves it to the core, which cleans SRR1 of kForeignMsrBits first.
  virtual bool return_from_interrupt(std::uint32_t pc, std::uint32_t& to) {
    static_cast<void>(pc);
    static_cast<void>(to);
    return false;
  }

 protected:
  ~InstructionServer() = default;
};

class ServedInstructions {
 public:
  ServedInstructions(Engine& engine, const Memory& memory, CodeCache& code, InstructionServer& server);

  // Called before each load or store that data hooks do not see
  // (ppc::helper_access), with its pc; `first` goes before those set.
  Engine::HookId on_helper_access(Engine::CodeFn fn, void* owner, bool first = false);
  void remove_helper_access(Engine::HookId id);
  // Called at each served instruction before it is served, for those who
  // stop before instructions (breakpoints, exact stops): serving writes
  // the pc, after which Unicorn calls no other hook at that instruction,
  // so a stop there must be asked first. A check may run twice for the
  // same instruction (also from its own hook) and must then decide the same.
  void on_before_served(Engine::CodeFn fn, void* owner);
  // Instructions the core refuses before they run where the library would
  // run them (cpu/unicorn/alignment_check.hpp): `applies` picks the words
  // to hook, `refuses` decides at each one with no side effect; a refusal
  // is reported as a raised exception once the stop checks passed. Set
  // before the code is first scanned.
  struct Guard {
    bool (*applies)(std::uint32_t word) = nullptr;
    std::optional<RaisedException> (*refuses)(void* owner, std::uint32_t pc, std::uint32_t word) = nullptr;
    void* owner = nullptr;
  };
  void guard_with(const Guard& guard) { guard_ = guard; }

  // The host changed the bytes of [addr, addr + len): their translations
  // go, and what they hold is hooked.
  void changed(std::uint32_t addr, std::uint32_t len);
  void changed_all();
  // Before a run starts at `pc`: the first block of a run is not reported
  // as a new translation, so look ahead to its end.
  void scan_run_start(std::uint32_t pc) {
    late_.from = kNoRead;
    scan_ahead(pc, false);
  }
  // Whether anyone sees the writes of the registers the library keeps
  // (a trace row each): only then are they served. Turning it on hooks the
  // code as it is; a write hooked once stays served.
  void watch_kept_writes(bool on) {
    if (on == writes_watched_) return;
    writes_watched_ = on;
    if (on && native_reads_) changed_all();
  }
  // After a rescan pause: hook what new blocks held.
  void apply_rescans();
  // After every start: an in-block read that ran gets its value.
  void end_start() {
    if (late_.from != kNoRead) complete_late_read(engine_.reg(Reg::Pc) != late_.from);
  }

  // Moves of the SPRs the library keeps as plain registers in supervisor
  // mode (SRR0, SRR1, DAR, DSISR, SPRG0-3: tests/unicorn/spr_move_test.cpp)
  // are served from their hook while the library runs the instruction on
  // in its block: a write leaves its copy as the machine's, and a read's
  // rD, which the library fills from its own copy, gets the machine's
  // value at the next instruction's hook (or once the start ended after
  // the read); where the engine keeps the library's copies as the
  // machine's values, a read needs no hook at all. The rest write the pc,
  // which ends the block.
  static bool in_block(const ppc::SprMove& move);

 private:
  struct HelperHook {
    Engine::HookId id;
    Engine::CodeFn fn;
    void* owner;
  };
  // Every word of memory passes here when the host changes it all: the
  // primary opcode sorts out most of them without a call. A word needs a
  // hook for itself or, after an in-block read, to complete that read.
  bool needs_hook(std::uint32_t word, std::uint32_t before) const {
    return needs_own_hook(word) || late_read(before);
  }
  bool late_read(std::uint32_t word) const {
    if (native_reads_ || word >> 26 != 31) return false;
    const auto mv = ppc::decode_spr_move(word);
    return mv && !mv->to_spr && in_block(*mv);
  }
  // Where the library's copies are the machine's values
  // (Engine::keeps_exception_sprs), its own mfspr reads them, and its own
  // mtspr writes them while nobody watches the writes.
  bool served(const ppc::SprMove& mv) const {
    return ppc::served_spr_move(mv) && !(native_reads_ && (!mv.to_spr || !writes_watched_) && in_block(mv));
  }
  bool needs_own_hook(std::uint32_t word) const {
    const unsigned primary = word >> 26;
    if (primary == 19) return ppc::is_rfi(word);
    if (primary == 31) {
      if (const auto mv = ppc::decode_spr_move(word)) return served(*mv);
      if (ppc::mtmsr_source(word)) return true;
    }
    return (!helpers_.empty() && ppc::helper_access(word)) || guarded(word);
  }
  bool guarded(std::uint32_t word) const { return guard_.applies && guard_.applies(word); }
  // A hooked address and what its word was decoded to when last seen.
  enum class Kind : std::uint8_t { None, Rfi, ToMsr, Spr, Helper };
  struct Site {
    ServedInstructions* self;
    Engine::HookId id = 0;
    const std::uint8_t* code = nullptr;  // the host's bytes there (changed() moves them)
    std::uint32_t word = 0;
    Kind kind = Kind::None;
    bool in_block = false;  // an SPR move served in its block
    bool guarded = false;   // the guard may refuse it
    unsigned gpr = 0;       // rS of an mtmsr
    ppc::SprMove move{};
    const Site* next = nullptr;  // the site after an in-block read, once found
  };
  void decode(Site& site, std::uint32_t word) const;
  std::uint32_t word_at(const Site& site) const { return site.code ? load_be32(site.code) : 0; }
  void scan(std::uint32_t addr, std::uint32_t len);
  void hook(std::uint32_t addr);
  bool hooked(std::uint32_t addr) const { return sites_.count(addr) != 0; }
  void scan_ahead(std::uint32_t pc, bool inside_run);
  void on_new_block(std::uint32_t pc, std::uint32_t size);
  static void on_site(void* site, std::uint32_t pc, std::uint32_t size);
  void on_served(Site& site, std::uint32_t pc, std::uint32_t size);
  void serve_spr_move(Site& site, std::uint32_t pc);
  void skip(std::uint32_t pc);
  void complete_late_read(bool ran);
  void queue_rescan(std::uint32_t addr);
  std::uint32_t word_before(std::uint32_t addr) const { return addr >= 4 ? memory_.word(addr - 4) : 0; }

  Engine& engine_;
  const Memory& memory_;
  CodeCache& code_;
  InstructionServer& server_;
  const bool native_reads_;
  bool writes_watched_ = false;
  std::vector<HelperHook> helpers_;
  std::vector<HelperHook> stop_checks_;
  Guard guard_;
  Engine::HookId next_helper_id_ = 1;
  // Every address ever hooked (a site stays when its code changes: it then
  // finds nothing to serve); the hook's owner is its node, which stays put.
  std::unordered_map<std::uint32_t, Site> sites_;
  std::vector<std::uint32_t> rescan_queue_;
  static constexpr std::uint32_t kNoRead = 1;  // never an instruction's address
  struct LateRead {
    std::uint32_t from = kNoRead;  // the mfspr's pc
    unsigned gpr = 0;
    std::uint32_t value = 0;
  } late_;
  struct Looked {
    std::uint32_t pc = kNoRead;
    std::uint64_t epoch = 0;
  } returned_;  // where an rfi went last, scanned at that memory epoch
};

}  // namespace mpc555

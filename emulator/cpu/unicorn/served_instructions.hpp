#pragma once
// Instructions that need a code hook of their own. Those Unicorn cannot
// be trusted with (timebase and decrementer moves crash it; IMMR and
// BBCMCR moves are no-ops in it; its mtmsr and rfi set MSR bits the core
// lacks) go to the machine's InstructionServer in place of running; while helper-access hooks are set, the loads and
// stores that data hooks do not see go to them before they run. New
// translated blocks are scanned before they run, and so is code the host
// changes.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cpu/memory.hpp"
#include "cpu/ppc_decode.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/engine.hpp"

namespace mpc555 {

// What the machine does in place of the instructions it serves itself.
class InstructionServer {
 public:
  // A move to or from an SPR the library is not trusted with
  // (ppc::served_spr_move), at `pc`; `value` holds rS of an mtspr, and
  // receives rD of an mfspr. True: the instruction completes and the core
  // goes on after it; false: the machine stopped the run before it.
  virtual bool move_spr(const ppc::SprMove& move, std::uint32_t pc, std::uint32_t& value) = 0;
  // mtmsr at `pc`: `value` holds rS and what the MSR receives (less
  // kForeignMsrBits, which the core never hands to the library). True:
  // done, the core goes on after it.
  virtual bool move_to_msr(std::uint32_t pc, std::uint32_t& value) = 0;
  // rfi at `pc`, for a machine that returns from its exceptions itself:
  // true when it set the pc and MSR. False leaves it to the core, which
  // cleans SRR1 of kForeignMsrBits first.
  virtual bool return_from_interrupt(std::uint32_t pc) {
    static_cast<void>(pc);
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

  // The host changed the bytes of [addr, addr + len): their translations
  // go, and what they hold is hooked.
  void changed(std::uint32_t addr, std::uint32_t len);
  void changed_all();
  // Before a run starts at `pc`: the first block of a run is not reported
  // as a new translation, so look ahead to its end.
  void scan_run_start(std::uint32_t pc) { scan_ahead(pc, false); }
  // After a rescan pause: hook what new blocks held.
  void apply_rescans();

 private:
  struct HelperHook {
    Engine::HookId id;
    Engine::CodeFn fn;
    void* owner;
  };
  // Every word of memory passes here when the host changes it all: the
  // primary opcode sorts out most of them without a call.
  bool needs_hook(std::uint32_t word) const {
    const unsigned primary = word >> 26;
    if (primary == 19) return ppc::is_rfi(word);
    if (primary == 31) {
      if (const auto mv = ppc::decode_spr_move(word)) return ppc::served_spr_move(*mv);
      if (ppc::mtmsr_source(word)) return true;
    }
    return !helpers_.empty() && ppc::helper_access(word);
  }
  void scan(std::uint32_t addr, std::uint32_t len);
  void hook(std::uint32_t addr);
  void scan_ahead(std::uint32_t pc, bool inside_run);
  void on_new_block(std::uint32_t pc, std::uint32_t size);
  void on_served(std::uint32_t pc, std::uint32_t size);
  void skip(std::uint32_t pc);

  Engine& engine_;
  const Memory& memory_;
  CodeCache& code_;
  InstructionServer& server_;
  std::vector<HelperHook> helpers_;
  std::vector<HelperHook> stop_checks_;
  Engine::HookId next_helper_id_ = 1;
  std::unordered_map<std::uint32_t, Engine::HookId> hooks_;
  std::vector<std::uint32_t> rescan_queue_;
};

}  // namespace mpc555

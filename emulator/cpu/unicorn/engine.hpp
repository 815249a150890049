#pragma once
// The PowerPC core: the one wrapper around Unicorn. It maps host buffers
// and callback regions, adds hooks whose callbacks are plain functions of
// an owner object, and runs. A callback that throws stops the run; the
// exception comes out of start() and no callback runs in between.
#include <array>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpu/exceptions.hpp"
#include "cpu/unicorn/register_view.hpp"

struct uc_struct;
struct uc_context;

namespace mpc555 {

enum class Reg : std::uint8_t { Pc, Lr, Ctr, Cr, Xer, Msr };

// What an idle proof compares: r0-r31, f0-f31, CR, LR, CTR, XER, MSR, FPSCR.
// XER here is without SO, OV and CA, which only reg(Reg::Xer) reaches, at
// the cost of a saved context.
inline constexpr int kCoreRegCount = 32 + 32 + 6;
using CoreRegs = std::array<std::uint64_t, kCoreRegCount>;
inline constexpr int kCoreRegCtr = 66;
inline constexpr int kCoreRegXer = 67;

enum class BadAccess : std::uint8_t { Fetch, Read, Write, ReadProtected, WriteProtected };

// MSR bits the 603e model acts on and the MPC5xx core never has in use:
// POW halts the library's core, TGPR swaps r0-r3 with shadow registers,
// ILE and LE switch its byte order, IR and DR turn on its MMU. Its own
// mask lets a guest's mtmsr set all of them and an rfi all but POW
// (tests/unicorn/msr_test.cpp); the engine never hands them on.
inline constexpr std::uint32_t kForeignMsrBits = 0x00040000 | 0x00020000 | 0x00010000 | 0x20 | 0x10 | 0x1;

// Adapts a member function to the engine's callback form: member<&T::f>.
template <auto F>
struct MemberThunk;
template <class T, class R, class... A, R (T::*F)(A...)>
struct MemberThunk<F> {
  static R call(void* owner, A... args) { return (static_cast<T*>(owner)->*F)(args...); }
};
template <auto F>
inline constexpr auto member = &MemberThunk<F>::call;

class Engine {
 public:
  using HookId = std::size_t;
  using CodeFn = void (*)(void* owner, std::uint32_t addr, std::uint32_t size);
  // Called at every block start with nothing between (Unicorn calls the
  // thunk on_block() makes for it, which inlines it): it must be small and
  // must not throw.
  using BlockFn = void (*)(void* owner, std::uint32_t addr, std::uint32_t size) noexcept;
  using ExceptionFn = void (*)(void* owner, const RaisedException& raised);
  using BadAccessFn = bool (*)(void* owner, BadAccess kind, std::uint32_t addr, unsigned size);
  using DataFn = void (*)(void* owner, bool write, std::uint32_t addr, unsigned size);
  using MmioReadFn = std::uint64_t (*)(void* owner, std::uint32_t offset, unsigned size);
  using MmioWriteFn = void (*)(void* owner, std::uint32_t offset, unsigned size, std::uint64_t value);
  using WordFn = std::uint32_t (*)(const void* owner, std::uint32_t addr);

  // A 603e: a classic 32-bit core with FPU and no AltiVec, the nearest
  // Unicorn has to the MPC5xx core; everything runs in real mode.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Closes the core before the buffers it maps and the owners of its hooks go.
  void close();

  std::uint32_t reg(Reg r) const { return r == Reg::Msr && msr_known_ ? msr_ : read_reg(r); }
  // The MSR less kForeignMsrBits. A pc written inside a start once stop()
  // or pause() was called takes effect when the start returns: the
  // library would drop the stop and go on from the new pc.
  void set_reg(Reg r, std::uint32_t value);
  // SRR0, SRR1, DAR, DSISR and SPRG0-3 written where the library keeps
  // them, so that its own mfspr reads the machine's values; false when
  // those places are not known (nothing is written then).
  bool keeps_exception_sprs() const { return spr_places_[0] != nullptr; }
  void set_exception_spr(unsigned spr, std::uint32_t value);
  // Where the library keeps them, in ppc::kept_spr_index order (all null
  // when not known): its own mtspr writes there.
  const std::array<std::uint8_t*, 8>& exception_spr_places() const { return spr_places_; }
  // Before an rfi runs: SRR1 loses kForeignMsrBits, so that the library's
  // rfi neither swaps r0-r3 nor leaves those bits in the MSR.
  void clean_srr1();
  std::uint32_t gpr(unsigned n) const;
  void set_gpr(unsigned n, std::uint32_t value);
  CoreRegs core_regs() const;
  void set_core_regs(const CoreRegs& regs);
  // Registers as after a reset (MSR as the core model starts), pc at `pc`.
  void reset_core(std::uint32_t pc);

  void map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable);
  void map_callbacks(std::uint32_t base, std::uint32_t size, MmioReadFn read, MmioWriteFn write, void* owner);
  void unmap(std::uint32_t base, std::uint32_t size);

  // A mapping as Unicorn holds it; perms are kRead | kWrite | kExec.
  static constexpr std::uint32_t kRead = 1, kWrite = 2, kExec = 4;
  struct Mapping {
    std::uint64_t begin, end;  // [begin, end)
    std::uint32_t perms;
  };
  std::optional<Mapping> mapping_of(std::uint32_t addr) const;
  // Permissions of a whole mapping (never a part: that would split it).
  void protect(const Mapping& mapping, std::uint32_t perms);

  // Instantiated where F's body is seen, so that it is inlined.
  template <BlockFn F>
  HookId on_block(void* owner) {
    return add_block(reinterpret_cast<void*>(&Engine::block_thunk<F>), owner);
  }
  HookId on_new_block(CodeFn fn, void* owner);  // a new translation is linked
  // An exception the core raised; it is not delivered, and the core goes
  // on after the instruction unless the callback stops it.
  HookId on_exception(ExceptionFn fn, void* owner);
  // How the exception hook reads the raising instruction: from the host's
  // copy of memory when given (0 where nothing is mapped), which costs far
  // less than asking the library.
  void read_words_with(WordFn fn, const void* owner) {
    word_fn_ = fn;
    word_owner_ = owner;
  }
  HookId on_bad_access(BadAccessFn fn, void* owner);  // return false: the access faults
  // Before each instruction in [begin, end]. Unicorn looks for code hooks
  // when it translates: drop the translations of the range after this.
  HookId on_code(std::uint32_t begin, std::uint32_t end, CodeFn fn, void* owner);
  // Data accesses to [begin, end], from the next one on, also in code
  // translated before; in RAM, those Unicorn makes in C helpers pass
  // none (ppc::helper_access).
  HookId on_data(std::uint32_t begin, std::uint32_t end, bool reads, bool writes, DataFn fn, void* owner);
  // As on_code at one instruction, for hooks added and removed again and
  // again: all of one callback and owner share one record, kept as long
  // as the engine. A translation made while such a hook was set keeps
  // calling there after the hook goes (Unicorn calls a lone code hook
  // straight from the translation, and drops only translations that
  // start at a removed hook), so `fn` must expect those calls.
  HookId on_code_shared(std::uint32_t pc, CodeFn fn, void* owner);
  void remove_hook(HookId id);

  // Translated code of [lo, hi) is dropped; Unicorn gives none of the
  // space back until flush_translations().
  void drop_translations(std::uint64_t lo, std::uint64_t hi);
  void flush_translations();
  // Translates the block at `pc` now, with the hooks set now, under the
  // current MSR, and tells the new-block hooks as for any new block; its
  // size in bytes. Only where code was translated before: a fetch fault
  // while translating outside a run crashes Unicorn.
  std::uint32_t translate(std::uint32_t pc);

  // Runs from `pc` until stop(), a fault or, when given, the first block
  // at `until`; an empty string, else why Unicorn ended it. Rethrows what
  // a callback threw. The stop state below starts clear.
  std::string start(std::uint32_t pc, std::optional<std::uint32_t> until = std::nullopt);

  // Whether the rest of the current block still has its effects once the
  // start is to end.
  enum class Rest : bool { Discard, Complete };
  // The start ends at the next block boundary, or sooner: Unicorn 2.0.1
  // also ends it after the next load, store or hooked instruction, its pc
  // left where it was last set (tests/unicorn/stop_in_access_test.cpp), so
  // a halt asked for mid-block has its pc set by the caller. With
  // Rest::Discard the rest of the block must have no effect: stopping()
  // tells every callback so. It takes the place of a pause.
  void stop(Rest rest = Rest::Discard);
  bool stopping() const { return stopping_; }
  bool stopped() const { return stopped_; }
  // After a start that stop() ended: whether a callback had set the pc
  // since, which the core then went to.
  bool pc_set_after_stop() const { return pc_set_after_stop_; }

  // The adapter's own reasons to end a start early, served before the
  // adapter's run goes on (cpu/unicorn/cpu_core.hpp): hooks to add before
  // new code runs, the split page to map as RAM (at `pc`), hooks for the
  // next run of a block whose accesses were ambiguous (asked for at the
  // start of the block at `pc`).
  enum class Pause : std::uint8_t { None, Rescan, SplitCode, Instrument };
  // Ignored once stop() was called in this start; only SplitCode takes
  // the place of another pause.
  void pause(Pause why, Rest rest, std::uint32_t pc = 0);
  Pause paused() const { return pause_; }
  std::uint32_t pause_pc() const { return pause_pc_; }
  // The bad access a region served by callbacks found, reported to the
  // bad-access callbacks as one the library had found.
  void report_bad_access(BadAccess kind, std::uint32_t addr, unsigned size);
  // An exception the core model misses, found by the adapter before its
  // instruction ran, reported to the exception callbacks as one the
  // library had raised.
  void report_exception(const RaisedException& raised);

  struct ContextFree {
    void operator()(uc_context* ctx) const;
  };
  using Context = std::unique_ptr<uc_context, ContextFree>;
  Context save_context() const;
  void restore_context(const Context& context);

 private:
  struct Hook {
    Engine* engine;
    void (*fn)();
    void* owner;
  };
  std::uint32_t with_xer_flags(std::uint32_t rest) const;
  void set_xer(std::uint32_t value);
  Hook* record(void (*fn)(), void* owner);
  HookId keep(std::size_t handle, Hook* hook);
  HookId add(int type, void* cb, void (*fn)(), void* owner, std::uint64_t begin, std::uint64_t end, const char* what);
  template <typename Fn, typename... A>
  static auto dispatch(const Hook* h, A... args);
  HookId add_block(void* thunk, void* owner);
  template <BlockFn F>
  static void block_thunk(uc_struct*, std::uint64_t addr, std::uint32_t size, void* owner) noexcept {
    F(owner, static_cast<std::uint32_t>(addr), size);
  }
  static void code_cb(uc_struct*, std::uint64_t, std::uint32_t, void*);
  static void new_block_cb(uc_struct*, void*, void*, void*);
  static void interrupt_cb(uc_struct*, std::uint32_t, void*);
  static bool bad_access_cb(uc_struct*, int, std::uint64_t, int, std::int64_t, void*);
  static void data_cb(uc_struct*, int, std::uint64_t, int, std::int64_t, void*);
  static std::uint64_t mmio_read_cb(uc_struct*, std::uint64_t, unsigned, void*);
  static void mmio_write_cb(uc_struct*, std::uint64_t, unsigned, std::uint64_t, void*);

  void halt_library();

  std::uint32_t read_reg(Reg r) const;
  void find_spr_places();
  std::uint32_t read_msr() const;
  void forget_msr() const { msr_known_ = false; }

  uc_struct* uc_ = nullptr;
  // The MSR as last read or written: only the engine's writes change it,
  // and the library's own rfi, which runs after clean_srr1(). A write
  // keeps the bits of msr_bits_, all the library's model has.
  mutable std::uint32_t msr_ = 0;
  mutable bool msr_known_ = false;
  std::uint32_t msr_bits_ = 0;
  WordFn word_fn_ = nullptr;
  const void* word_owner_ = nullptr;
  std::optional<RegisterView> view_;
  // The live places of DSISR, DAR, SRR0, SRR1 and SPRG0-3, in that order.
  std::array<std::uint8_t*, 8> spr_places_{};  // the registers read where the library keeps them
  bool running_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::optional<std::uint32_t> pc_after_stop_;
  bool pc_set_after_stop_ = false;
  Pause pause_ = Pause::None;
  std::uint32_t pause_pc_ = 0;
  std::vector<const Hook*> bad_access_hooks_;
  std::vector<const Hook*> exception_hooks_;
  std::uint32_t reset_msr_ = 0;
  std::list<Hook> hooks_;
  std::unordered_map<HookId, std::list<Hook>::iterator> by_id_;
  std::vector<const Hook*> new_block_hooks_;  // told of translate()'s blocks too
  std::list<Hook> shared_;  // the records of on_code_shared(), never freed before close()
  std::unordered_set<HookId> shared_ids_;
  std::exception_ptr error_;
};

}  // namespace mpc555

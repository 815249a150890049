#pragma once
// Unicorn's translated code. Unicorn never reuses the space of a dropped
// translation: only a flush of all of them gives its buffer back, and the
// buffer's own overflow path crashes. So every drop and every new
// translation is counted, and between runs a flush comes long before the
// buffer could fill.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cpu/unicorn/engine.hpp"

namespace mpc555 {

class CodeCache {
 public:
  // Translations (new or dropped blocks) between two flushes of Unicorn's
  // 1 GiB code buffer: a few hundred bytes each, so the buffer holds far
  // more. A flush writes the whole buffer, so it is kept for code that is
  // dropped again and again (self-modifying code, hooks moved about).
  static constexpr std::uint64_t kTranslationBudget = 400'000;

  explicit CodeCache(Engine& engine, std::uint64_t translation_budget = kTranslationBudget);

  // Translations of [lo, hi) go; Unicorn retranslates on the next fetch.
  void drop(std::uint64_t lo, std::uint64_t hi);
  void drop_insn(std::uint32_t pc) { drop(pc, pc + 4ULL); }
  // Every translation goes (hooks added since apply to all code).
  void drop_all();
  void translated() { ++translations_; }
  // Between runs: flushes Unicorn's buffer when enough has been dropped.
  void flush_if_due();
  std::uint64_t flushes() const { return flushes_; }

  // ---- stops inside a block ----------------------------------------------
  // A stop before one instruction of a block takes a code hook there, and
  // Unicorn looks for code hooks only when it translates. A translation
  // keeps calling where it was made with a hook after the hook goes, so
  // the blocks of past stops keep their calls (a call that finds no stop
  // armed costs a few nanoseconds) and a stop where one was made before
  // needs no new translation: a million of them in a loop leave the
  // buffer as it was.
  //
  // Hooks `pc` in the block of `bytes` at `block` for `fn` (which must
  // ignore calls where no stop is armed), translating the block again
  // when its translation lacks the call. One stop is armed at a time.
  void arm_stop(std::uint32_t block, std::uint32_t bytes, std::uint32_t pc, Engine::CodeFn fn, void* owner);
  void disarm_stop();
  // True when the translation of the block of `bytes` at `block` calls
  // the armed stop's hook at `pc` (else the block must not run over it).
  bool stops_in(std::uint32_t block, std::uint32_t bytes, std::uint32_t pc) const;

  // A value that moves whenever guest memory may have changed (a guest
  // store to RAM, a host write, a dropped translation): code read at one
  // value is the same code while it holds. Where guest stores cannot be
  // counted, every call gives a new value.
  std::uint64_t memory_epoch() {
    return stores_ ? offset_ + *stores_ : ++offset_;
  }
  // A value that moves whenever code may differ from what a translation
  // was made from: a new translation, a dropped one, a store Unicorn does
  // not see, a run's start (the host writes memory only between runs). A
  // guest store over translated code drops its translation, so the block
  // runs next as a new one; a store elsewhere (the stack) leaves it.
  std::uint64_t code_epoch() const { return code_epoch_; }
  // A store that Unicorn does not see as one to RAM (served by a callback).
  void stored() {
    ++offset_;
    ++code_epoch_;
  }
  // A run starts, perhaps on another thread than the last one (with its
  // own store count): the epoch moves on past every value it had.
  void begin_run();

 private:
  void on_new_block(std::uint32_t pc, std::uint32_t size);
  // A block starting there is made in one page of memory always mapped
  // for code (a block never leaves its first page).
  static bool translatable(std::uint32_t start);
  void forget_calls(std::uint64_t lo, std::uint64_t hi);

  Engine& engine_;
  const std::uint64_t budget_;
  std::uint64_t translations_ = 0;  // since the last flush of all of them
  std::uint64_t flushes_ = 0;
  const std::uint64_t* stores_ = nullptr;  // this thread's guest store count
  std::uint64_t offset_ = 0;  // memory_epoch() less the store count
  std::uint64_t code_epoch_ = 0;

  // The stop hooks a translation was made with, by block start: only the
  // newest translation at a start counts, and only one made over the
  // range dropped when its hooks were set (so no older translation of
  // them, without the calls, can still be run, whatever the MSR it was
  // made under).
  struct Calls {
    std::uint32_t start = 0, bytes = 0;
    std::vector<std::uint32_t> pcs;
  };
  std::unordered_map<std::uint32_t, Calls> calls_;
  struct Armed {
    std::uint32_t pc;
    Engine::HookId hook;
  };
  std::vector<Armed> armed_;
  struct Range {
    std::uint64_t lo, hi;
  };
  std::optional<Range> fresh_;  // dropped when the armed hooks were set
};

}  // namespace mpc555

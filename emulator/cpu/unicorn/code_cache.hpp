#pragma once
// Unicorn's translated code. Unicorn never reuses the space of a dropped
// translation: only a flush of all of them gives its buffer back, and the
// buffer's own overflow path crashes. So every drop and every new
// translation is counted, and between runs a flush comes long before the
// buffer could fill.
#include <cstdint>

#include "cpu/unicorn/engine.hpp"

namespace mpc555 {

class CodeCache {
 public:
  explicit CodeCache(Engine& engine) : engine_(engine) {}

  // Translations of [lo, hi) go; Unicorn retranslates on the next fetch.
  void drop(std::uint64_t lo, std::uint64_t hi);
  void drop_insn(std::uint32_t pc) { drop(pc, pc + 4ULL); }
  // Every translation goes (hooks added since apply to all code).
  void drop_all();
  void translated() { ++translations_; }
  // Between runs: flushes Unicorn's buffer when enough has been dropped.
  void flush_if_due();

  // A value that moves whenever guest memory may have changed (a guest
  // store to RAM, a host write, a dropped translation): code read at one
  // value is the same code while it holds. Where guest stores cannot be
  // counted, every call gives a new value.
  std::uint64_t memory_epoch() {
    return stores_ ? offset_ + *stores_ : ++offset_;
  }
  // A store that Unicorn does not see as one to RAM (served by a callback).
  void stored() { ++offset_; }
  // A run starts, perhaps on another thread than the last one (with its
  // own store count): the epoch moves on past every value it had.
  void begin_run();

 private:
  Engine& engine_;
  std::uint64_t translations_ = 0;  // since the last flush of all of them
  const std::uint64_t* stores_ = nullptr;  // this thread's guest store count
  std::uint64_t offset_ = 0;  // memory_epoch() less the store count
};

}  // namespace mpc555

#pragma once
// Unicorn's translated code. Unicorn never reuses the space of a dropped
// translation: only a flush of all of them gives its buffer back, and the
// buffer's own overflow path crashes. So every drop and every new
// translation is counted, and between runs a flush comes long before the
// buffer could fill.
#include <cstdint>
#include <functional>

#include "cpu/engine.hpp"

namespace mpc555 {

class CodeCache {
 public:
  // Code the host changed may hold instructions that need hooks.
  using Scanner = std::function<void(std::uint32_t addr, std::uint32_t len)>;

  explicit CodeCache(Engine& engine) : engine_(engine) {}
  void set_scanner(Scanner scanner) { scanner_ = std::move(scanner); }

  // Translations of [lo, hi) go; Unicorn retranslates on the next fetch.
  void drop(std::uint64_t lo, std::uint64_t hi);
  void drop_insn(std::uint32_t pc) { drop(pc, pc + 4ULL); }
  // Every translation goes (hooks added since apply to all code).
  void drop_all();
  // The host changed the bytes of [addr, addr + len).
  void changed(std::uint32_t addr, std::uint32_t len);
  void changed_all();
  void translated() { ++translations_; }
  // Between runs: flushes Unicorn's buffer when enough has been dropped.
  void flush_if_due();

 private:
  Engine& engine_;
  Scanner scanner_;
  std::uint64_t translations_ = 0;  // since the last flush of all of them
};

}  // namespace mpc555

#pragma once
// The core as the machine sees it, over the parts that exist for the
// library's sake: a start of it, with the pauses the adapter makes for its
// own sake served before it returns (the machine sees a start end by its
// own stop, the library's error, or a pause it need only go on from), and
// the host's changes to guest code.
#include <cstdint>
#include <string>

#include "cpu/unicorn/access_locator.hpp"
#include "cpu/unicorn/code_cache.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/served_instructions.hpp"
#include "cpu/unicorn/split_page.hpp"

namespace mpc555 {

class CpuCore {
 public:
  CpuCore(Engine& engine, CodeCache& code, ServedInstructions& served, SplitPage& split, AccessLocator& locator)
      : engine_(engine), code_(code), served_(served), split_(split), locator_(locator) {}

  struct Ran {
    std::string error;    // why the library ended the start, if it did
    bool paused = false;  // the adapter's own pause, served: start again where the core stands
  };
  Ran start(std::uint32_t pc);

  // The host changed the bytes of [addr, addr + len).
  void changed(std::uint32_t addr, std::uint32_t len) { served_.changed(addr, len); }
  void changed_all() { served_.changed_all(); }
  // A store to `addr` that the library makes in a C helper passes data
  // hooks all the same: it goes through a region served by callbacks.
  bool data_hooks_see_helper_store(std::uint32_t addr) const { return split_.serves(addr); }
  // Moves whenever guest memory may have changed (CodeCache::memory_epoch).
  std::uint64_t memory_epoch() { return code_.memory_epoch(); }

 private:
  Engine& engine_;
  CodeCache& code_;
  ServedInstructions& served_;
  SplitPage& split_;
  AccessLocator& locator_;
};

}  // namespace mpc555

#pragma once
// How the core stops inside a run, in one vocabulary: a part halts the
// engine for the run loop to serve something and go on (halt), or ends
// the run with a StopInfo (end); the run loop reads which when the engine
// returns. A stop request from another thread or a signal handler comes
// in here too, and ends the run at the next block start.
#include <atomic>
#include <cstdint>
#include <string>

#include "cpu/machine_types.hpp"
#include "cpu/unicorn/engine.hpp"
#include "util/fd.hpp"

namespace mpc555 {

// What the run loop serves before it starts the engine again.
enum class Halt : std::uint8_t {
  None,
  Deadline,    // a block would cross the deadline; stopped before it ran
  Exact,       // the exact-stop hook reached the deadline
  SelfLoop,    // `b .`: nothing but time can change
  CountedLoop, // a counted loop's passes to run on the second core
  Exception,   // an exception was entered: the core goes on at its vector
  End,         // the run ends: info() says why
};

class Stops {
 public:
  explicit Stops(Engine& engine) : engine_(engine), wake_("machine: cannot create wake pipe") {}
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

  // Before each start of the engine.
  void clear() { halt_ = Halt::None; }
  // The engine halts for `h`; the rest of the current block has no effect.
  void halt(Halt h) {
    halt_ = h;
    engine_.stop();
  }
  // The run ends at `pc` for `reason`. With Rest::Complete it ends only
  // after the access now under way and the rest of its block are done.
  StopInfo& end(StopReason reason, std::uint32_t pc, std::uint32_t addr, std::string message,
                Engine::Rest rest = Engine::Rest::Discard) {
    info_ = StopInfo{reason, pc, addr, std::move(message)};
    on_request_ = false;
    halt_ = Halt::End;
    engine_.stop(rest);
    return info_;
  }
  // A block start met a stop request: the run ends before the block.
  // Nothing is built here, in the block hook, that could fail.
  void end_on_request(std::uint32_t pc) noexcept {
    on_request_ = true;
    request_pc_ = pc;
    halt_ = Halt::End;
    engine_.stop();
  }

  Halt halted() const { return halt_; }
  bool stopping() const { return engine_.stopping(); }
  // Why the run ends, once halted() is Halt::End.
  StopInfo& info() {
    if (on_request_) {
      take_request();
      info_ = on_request(request_pc_);
      on_request_ = false;
    }
    return info_;
  }
  static StopInfo on_request(std::uint32_t pc) { return StopInfo{StopReason::Interrupted, pc, 0, "stopped on request"}; }

  // From any thread or a signal handler.
  void request() noexcept {
    requested_.store(true);
    wake_.notify();
  }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // True once per request; empties the wake pipe.
  bool take_request() {
    if (!requested_.exchange(false)) return false;
    wake_.drain();
    return true;
  }
  int wake_fd() const { return wake_.read_fd(); }

 private:
  Engine& engine_;
  Halt halt_ = Halt::None;
  StopInfo info_{StopReason::Quit, 0, 0, {}};
  bool on_request_ = false;
  std::uint32_t request_pc_ = 0;
  std::atomic<bool> requested_{false};
  SelfPipe wake_;
};

}  // namespace mpc555

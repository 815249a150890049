#pragma once
// Why the core stopped inside a run: the parts that stop it say so here,
// and the run loop reads it when the engine returns. A stop request from
// another thread or a signal handler comes in here too.
#include <atomic>
#include <cstdint>
#include <string>

#include "cpu/unicorn/engine.hpp"
#include "cpu/machine_types.hpp"
#include "util/fd.hpp"

namespace mpc555 {

enum class Halt : std::uint8_t {
  None,
  Deadline,    // a block would cross the deadline; stopped before it ran
  Exact,       // the exact-stop hook reached the deadline
  SelfLoop,    // `b .`: nothing but time can change
  CountedLoop, // a counted loop's passes to run on the second core
  Breakpoint,
  Returned,
  Stop,        // info() says why (fault, exception, refusal, watchpoint, quit)
  Interrupted,
};

class Stops {
 public:
  explicit Stops(Engine& engine) : engine_(engine), wake_("machine: cannot create wake pipe") {}
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

  // Before each start of the engine.
  void clear() { halt_ = Halt::None; }
  // The engine stops; the rest of the current block must have no effect.
  void halt(Halt h, std::uint32_t pc = 0) {
    halt_ = h;
    pc_ = pc;
    engine_.stop();
  }
  void stop_with(StopReason reason, std::uint32_t pc, std::uint32_t addr, std::string message) {
    info_ = StopInfo{reason, pc, addr, std::move(message)};
    halt(Halt::Stop, pc);
  }
  // A stop that ends the run only after the access now under way is done.
  void stop_after_access(StopReason reason, std::uint32_t pc, std::string message) {
    info_ = StopInfo{reason, pc, 0, std::move(message)};
    halt_ = Halt::Stop;
    pc_ = pc;
    engine_.stop(Engine::Rest::Complete);
  }

  Halt halted() const { return halt_; }
  bool stopping() const { return engine_.stopping(); }
  std::uint32_t pc() const { return pc_; }
  StopInfo& info() { return info_; }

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
  // The request a halt has served.
  void clear_request() {
    requested_.store(false);
    wake_.drain();
  }
  int wake_fd() const { return wake_.read_fd(); }

 private:
  Engine& engine_;
  Halt halt_ = Halt::None;
  std::uint32_t pc_ = 0;
  StopInfo info_{StopReason::Quit, 0, 0, {}};
  std::atomic<bool> requested_{false};
  SelfPipe wake_;
};

}  // namespace mpc555

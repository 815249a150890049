#pragma once
// Idle loops. A poll loop whose passes repeat with the same register
// accesses, values and CPU state (registers and RAM) is provably idle: the
// machine accounts whole passes in time without running them, up to the
// next model event or bound, and calls the idle handler when nothing is
// due. A `b .` is idle at once. Without skipping (MachineConfig::skip_idle
// off) nothing is skipped, but a wait that only input can end is told so
// at the same point.
#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/deadlines.hpp"
#include "cpu/idle_skipper_loop.hpp"
#include "cpu/machine_types.hpp"
#include "cpu/memory.hpp"
#include "cpu/poll_detector.hpp"
#include "cpu/stops.hpp"
#include "cpu/unicorn/cpu_core.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/virtual_clock.hpp"
#include "models/board.hpp"

namespace mpc555 {

class IdleSkipper {
 public:
  struct State {
    std::uint64_t skipped = 0;  // passes (or `b .` instructions) since reset
  };

  IdleSkipper(Machine& machine, bool skip, Engine& engine, const Memory& memory, CpuCore& core, VirtualClock& clock,
              Board& board, Deadlines& deadlines, Stops& stops)
      : machine_(machine),
        skip_(skip),
        engine_(engine),
        memory_(memory),
        core_(core),
        clock_(clock),
        board_(board),
        deadlines_(deadlines),
        stops_(stops),
        read_loop_(engine, memory, core) {}

  void set_handler(IdleHandler handler, IdleMode mode) {
    handler_ = std::move(handler);
    mode_ = mode;
  }
  void set_observer(SkipObserver observer) { observer_ = std::move(observer); }

  void power_on() {
    s_ = State{};
    forget();
  }
  // What the loop looked like so far no longer holds (a run starts, the
  // core or the memory changed under it).
  void forget();
  void begin_run();
  State save() const { return s_; }
  void restore(const State& state) {
    s_ = state;
    forget();
  }
  std::uint64_t skipped() const { return s_.skipped; }

  // A register access by the instruction `index` of the current block is
  // about to be made. Returns its instruction count, which passes skipped
  // before it moved on.
  [[gnu::always_inline]] std::uint64_t before_access(std::uint32_t pc, std::uint32_t addr, unsigned size, bool write,
                                                     std::uint32_t index) {
    const std::uint64_t count = clock_.at_index(index);
    const bool clean = board_.bus().keeps_idle(addr, write);
    ++activity_;
    switch (detector_.begin(PollDetector::Access{pc, addr, 0, static_cast<std::uint8_t>(size), write}, count, clean)) {
      case PollDetector::Step::Within: return count;
      case PollDetector::Step::Opened: opened(); return count;
      case PollDetector::Step::Repeated: opened(); break;
    }
    return skip_ || !busy_between_polls(count) ? on_repeat(count, index) : count;
  }
  void after_access(std::uint32_t value) { detector_.end(value); }
  // Something happened in the current pass that is not idle.
  void taint() {
    detector_.taint();
    ++activity_;
  }

  // `b .` at the current block start: the core can only wait for a
  // deadline or outside input. Without skipping it is looked at now and
  // then, and only input or a handler can end it here.
  bool checks_self_loop() const { return skip_ || clock_.executed() >= self_loop_quiet_until_; }
  // A loop of one block that only reads memory, at its start, while an
  // interrupt can end it (ReadOnlyLoop): may_be_read_loop() is cheap and
  // false for blocks known to be none; read_loop() is true once a pass
  // repeated the one before, and self_loop() then serves it as a `b .`.
  bool may_be_read_loop(std::uint32_t pc, std::uint32_t size) const { return read_loop_.may_be(pc, size); }
  bool read_loop(std::uint32_t pc, std::uint32_t size) {
    return checks_self_loop() && read_loop_.idle(pc, size, clock_.executed(), activity_);
  }
  // At the start of `b .` or a read loop (the current block), the core
  // halted there.
  std::optional<StopInfo> self_loop();

 private:
  std::optional<StopInfo> self_loop_without_skipping();
  std::uint64_t on_repeat(std::uint64_t count, std::uint32_t index);
  // Without skipping, a repeated pass does nothing while a model whose
  // event no pass holds off has one ahead (nothing_due() is false) and the
  // handler, if any, was polled less than kPollEvery ago: told here
  // without a call, as most passes of a busy wait are.
  static constexpr Picos kPollEvery = 100 * kPicosPerSecond / 1'000'000;
  bool busy_between_polls(std::uint64_t count) const {
    const Picos t = clock_.time_at(count);
    return (!handler_ || (t < last_poll_ + kPollEvery && t >= last_poll_)) &&
           board_.bus().pending_after(t);
  }
  // A pass opened: the memory epoch at its start tells later whether the
  // pass stored anything (to RAM, by any path, or the host wrote memory).
  void opened() {
    closed_epoch_ = open_epoch_;
    open_epoch_ = core_.memory_epoch();
  }
  void on_repeated_pass(std::uint64_t count, std::uint64_t rest);
  enum class Sameness : std::uint8_t { Same, Differs, Unknown };
  Sameness same_state(std::uint64_t count);
  Bus::PassVerdict judge(std::uint64_t per_pass);
  bool nothing_due(std::uint64_t count);
  void idle_pass(std::uint64_t count, std::uint64_t rest);
  std::uint64_t skip_limit(const Bus::PassVerdict& verdict, Picos event, std::uint64_t rest,
                           std::uint64_t per_pass) const;
  void account_for(const Bus::PassVerdict& verdict, std::uint64_t passes, std::uint64_t per_pass);
  bool call_handler(std::uint64_t count, Picos next_event);
  void poll_without_skipping(std::uint64_t count);
  void skip_passes(std::uint64_t count, std::uint64_t passes, std::uint64_t per_pass);
  void idle_for_ever(std::uint32_t pc, std::string why);

  Machine& machine_;
  const bool skip_;
  Engine& engine_;
  const Memory& memory_;
  CpuCore& core_;
  VirtualClock& clock_;
  Board& board_;
  Deadlines& deadlines_;
  Stops& stops_;

  State s_;
  PollDetector detector_;
  std::uint64_t open_epoch_ = 0;    // at the start of the pass that runs
  std::uint64_t closed_epoch_ = 0;  // at the start of the pass closed last
  // The CPU state at the anchor of the last look at a repeated pass.
  struct Look {
    std::uint64_t count = kNoCount;  // instruction count there
    std::uint64_t generation = 0;    // of the pass that ended there
    bool same = false;               // that pass left the state it began in
    CoreRegs regs{};
  } look_;
  // SRAM as it was at the anchor at copy_at_ (kNoCount: at none).
  std::vector<std::uint8_t> sram_copy_;
  std::uint64_t copy_at_ = kNoCount;
  unsigned proof_wait_ = 0;
  unsigned proof_fails_ = 0;
  Picos last_poll_ = 0;
  std::uint64_t self_loop_quiet_until_ = 0;
  IdleHandler handler_;
  IdleMode mode_ = IdleMode::Blocking;
  SkipObserver observer_;
  std::vector<BusEvent> skip_events_;
  ReadOnlyLoop read_loop_;
  std::uint64_t activity_ = 0;  // moves with each register access and taint()
  // The pass judged last, as the bus is handed it, and its verdict.
  std::vector<PassAccess> pass_;
  struct Judged {
    std::uint64_t generation = ~0ULL;  // the detector's, of that pass
    std::uint64_t per_pass = 0;
    Bus::PassVerdict verdict;
  } judged_;
};

}  // namespace mpc555

#include "cpu/idle_skipper.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "util/hex.hpp"

namespace mpc555 {

namespace {

constexpr const char* kForEver = "idle for ever: the firmware waits for an event that nothing will cause";

Picos picos_since(std::chrono::steady_clock::time_point t0) {
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  return static_cast<Picos>(waited.count()) * 1000;
}

}  // namespace

void IdleSkipper::forget() {
  detector_.reset();
  read_loop_.forget();
  look_.count = kNoCount;
  copy_at_ = kNoCount;
  self_loop_quiet_until_ = 0;
}

void IdleSkipper::begin_run() {
  forget();
  proof_wait_ = 0;
  proof_fails_ = 0;
}

// The access at `count` closed a pass that repeated the one before.
std::uint64_t IdleSkipper::on_repeat(std::uint64_t count, std::uint32_t index) {
  const std::uint64_t rest = clock_.block_insns() - index;
  if (skip_) {
    on_repeated_pass(count, rest);
    return clock_.at_index(index);
  }
  // Without skipping the proof runs only where its outcome can end the
  // run (nothing due), so that it ends where it does with skipping.
  if ((handler_ || deadlines_.unbounded()) && nothing_due(count)) on_repeated_pass(count, rest);
  poll_without_skipping(count);
  return count;
}

// The pass that just ended repeated the one before: prove the loop idle
// by the CPU state, then account for passes without running them.
void IdleSkipper::on_repeated_pass(std::uint64_t count, std::uint64_t rest) {
  if (proof_wait_ > 0) {
    --proof_wait_;
    return;
  }
  const Sameness same = same_state(count);
  if (same != Sameness::Same) {
    // A loop that repeats its accesses but not its state (a counter, a
    // timeout) is not idle: look again less and less often.
    if (same == Sameness::Differs) {
      proof_fails_ = std::min(proof_fails_ + 1, 8u);
      proof_wait_ = 1u << proof_fails_;
    }
    return;
  }
  proof_fails_ = 0;
  idle_pass(count, rest);
}

// Whether the pass that just ended at `count` left the CPU state
// (registers and SRAM) as it found it, the state kept at the last look.
// The core is deterministic: a pass that repeats one that did so, from
// the state that one left, does so too, and is told without a look. (No
// one else changes the state while a run goes on: the idle handler may not,
// and memory is the host's only between runs.) Else the registers are
// compared, and the SRAM where the pass stored anything, with a copy
// taken at the last look where the pass before had stored too (a pass
// that stores where the one before did not is told at the next look).
IdleSkipper::Sameness IdleSkipper::same_state(std::uint64_t count) {
  const std::uint64_t start = detector_.pass_start();
  const bool comparable = look_.count == start;
  const bool stored = closed_epoch_ != open_epoch_;
  Sameness sameness = Sameness::Unknown;
  if (comparable && look_.same && look_.generation == detector_.pass_generation()) {
    sameness = Sameness::Same;
  } else {
    const CoreRegs regs = engine_.core_regs();
    if (comparable && regs != look_.regs) {
      sameness = Sameness::Differs;
    } else if (comparable && !stored) {
      sameness = Sameness::Same;
    } else if (comparable && copy_at_ == start) {
      const std::span<const std::uint8_t> sram = memory_.sram();
      const bool equal = std::memcmp(sram_copy_.data(), sram.data(), sram.size()) == 0;
      sameness = equal ? Sameness::Same : Sameness::Differs;
    }
    look_.regs = regs;
  }
  const bool same = sameness == Sameness::Same;
  if (copy_at_ == start && (!stored || same)) {
    copy_at_ = count;  // memory is as it was
  } else if (stored) {
    const std::span<const std::uint8_t> sram = memory_.sram();
    sram_copy_.assign(sram.begin(), sram.end());
    copy_at_ = count;
  }
  look_.count = count;
  look_.generation = detector_.pass_generation();
  look_.same = same;
  return sameness;
}

// The pass that the last repetition closed, judged by the models it
// touched. The verdict holds while the pass repeats: what it rests on
// changes only by a store that taints a pass, or a reset or restore, after
// which the detector starts again.
Bus::PassVerdict IdleSkipper::judge(std::uint64_t per_pass) {
  const std::uint64_t generation = detector_.pass_generation();
  if (judged_.generation == generation && judged_.per_pass == per_pass) return judged_.verdict;
  pass_.clear();
  for (const auto& a : detector_.pass()) pass_.push_back(PassAccess{a.addr, a.value, a.width, a.write, 0});
  judged_ = Judged{generation, per_pass, board_.bus().judge_pass(pass_, per_pass)};
  return judged_.verdict;
}

// No model event is due for the loop whose pass just repeated: only
// input can end its wait.
bool IdleSkipper::nothing_due(std::uint64_t count) {
  const std::uint64_t per_pass = detector_.pass_instructions();
  if (per_pass == 0) return false;
  // An interrupt to come ends the wait as an event does.
  if (deadlines_.interrupt_at() != kNever) return false;
  // An event that no pass holds off is due whatever the loop does. One
  // still ahead is told without bringing the models to the access: the
  // access does that, and so does a look by the handler before it.
  const Picos t = clock_.time_at(count);
  Bus& bus = board_.bus();
  if (bus.pending_after(t)) return false;
  bus.advance(t);
  return bus.next_event(judge(per_pass)) == kNever;
}

// The last pass that may be skipped must begin before every bound. Bounds
// are checked at block starts: the rest of this block, from the anchor
// read on (`rest`), runs after the skip before the next check.
std::uint64_t IdleSkipper::skip_limit(const Bus::PassVerdict& verdict, Picos event, std::uint64_t rest,
                                      std::uint64_t per_pass) const {
  std::uint64_t hard = deadlines_.instruction_limit();
  if (deadlines_.time_limit() != kNever) hard = std::min(hard, clock_.count_at(deadlines_.time_limit()));
  // A due interrupt is taken at its count, as a bound is.
  if (deadlines_.interrupt_at() != kNever) hard = std::min(hard, clock_.count_at(deadlines_.interrupt_at()));
  // The watchdog's expiry ends the run too, unless the pass holds it off.
  const Picos expiry = board_.watchdog().next_event();
  if (!board_.bus().holds(verdict, board_.watchdog()) && expiry != kNever) {
    hard = std::min(hard, clock_.count_at(expiry));
  }
  std::uint64_t limit = hard == kNoCount ? kNoCount : hard > rest ? hard - rest : 0;
  if (const Picos renew = board_.bus().renewal_due(verdict); renew != kNever) {
    // Only the pass run after the skip holds it off: that must be in time.
    const std::uint64_t c = clock_.count_before(renew - 1);
    limit = std::min(limit, c > per_pass ? c - per_pass : 0);
  }
  if (event != kNever) limit = std::min(limit, clock_.count_before(event));
  return limit;
}

void IdleSkipper::idle_for_ever(std::uint32_t pc, std::string why) {
  stops_.end(StopReason::Quit, pc, 0, std::move(why), Engine::Rest::Complete);
}

void IdleSkipper::idle_pass(std::uint64_t count, std::uint64_t rest) {
  const std::uint64_t per_pass = detector_.pass_instructions();
  if (per_pass == 0) return;
  const Picos t = clock_.time_at(count);
  // A model may have changed in the pass just run (a frame ended): the
  // loop is idle only if each of its reads would still see its value.
  board_.bus().advance(t);
  for (const auto& a : detector_.pass()) {
    std::uint32_t v;
    if (!a.write && (board_.bus().peek(a.addr, a.width, v) != Access::Ok || v != a.value)) return;
  }
  if (!skip_) {
    // Nothing is skipped, but a wait that only input can end is told so:
    // nothing_due() has just found nothing due at this time.
    if (handler_) {
      call_handler(count, kNever);
    } else if (deadlines_.unbounded()) {
      idle_for_ever(engine_.reg(Reg::Pc), kForEver);
    }
    return;
  }
  const Bus::PassVerdict verdict = judge(per_pass);
  const Picos ev = std::min(board_.bus().next_event(verdict), deadlines_.interrupt_at());
  std::uint64_t limit = skip_limit(verdict, ev, rest, per_pass);
  if (handler_) {
    // Only a wait with nothing due takes the real time the handler took.
    const auto t0 = ev == kNever ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!call_handler(count, ev) || stops_.requested()) return;
    const Picos ev_after = std::min(board_.bus().next_event(verdict), deadlines_.interrupt_at());
    limit = skip_limit(verdict, ev_after, rest, per_pass);
    if (ev == kNever && ev_after == kNever) {
      if (mode_ == IdleMode::Blocking) {
        // Nothing was due: virtual time moves on with the real time waited.
        limit = std::min(limit, clock_.count_before(t + picos_since(t0)));
      } else if (deadlines_.unbounded()) {
        idle_for_ever(engine_.reg(Reg::Pc), kForEver);
        return;
      }
    }
  } else if (ev == kNever && deadlines_.unbounded()) {
    idle_for_ever(engine_.reg(Reg::Pc), kForEver);
    return;
  }
  if (limit == kNoCount || limit <= count) return;
  const std::uint64_t passes = (limit - count) / per_pass;
  if (passes == 0) return;
  skip_passes(count, passes, per_pass);
  account_for(verdict, passes, per_pass);
  deadlines_.update();
}

// Each skipped pass did to the models what the ones that ran did: those
// that every pass holds off are told, with the last pass's times.
void IdleSkipper::account_for(const Bus::PassVerdict& verdict, std::uint64_t passes, std::uint64_t per_pass) {
  if (!verdict.every) return;
  const auto accesses = detector_.pass();
  for (std::size_t i = 0; i < accesses.size(); ++i) pass_[i].time = clock_.time_at(accesses[i].at + passes * per_pass);
  board_.bus().account_for_passes(verdict, passes, pass_);
}

// False when the handler ended the run.
bool IdleSkipper::call_handler(std::uint64_t count, Picos next_event) {
  const VirtualClock::Callback at(clock_, count);
  if (handler_(machine_, next_event)) return true;
  stops_.end(StopReason::Quit, engine_.reg(Reg::Pc), 0, "run ended by the idle handler", Engine::Rest::Complete);
  return false;
}

// Without skipping the handler still gets to move host I/O, now and then,
// told that something is due at once so that it does not block.
void IdleSkipper::poll_without_skipping(std::uint64_t count) {
  const Picos t = clock_.time_at(count);
  if (!handler_ || (t < last_poll_ + kPollEvery && t >= last_poll_)) return;
  last_poll_ = t;
  if (detector_.pass_instructions() != 0) board_.bus().advance(t);  // as nothing_due() may not have
  call_handler(count, t);
}

void IdleSkipper::skip_passes(std::uint64_t count, std::uint64_t passes, std::uint64_t per_pass) {
  const std::uint64_t n = passes * per_pass;
  if (observer_) {
    skip_events_.clear();
    for (const auto& a : detector_.pass()) {
      skip_events_.push_back(BusEvent{clock_.time_at(a.at), a.pc, a.write, a.addr, a.width, a.value,
                                      board_.bus().reg_name(a.addr), Access::Ok});
    }
    observer_(IdleSkip{clock_.time_at(count), clock_.time_at(count + per_pass) - clock_.time_at(count), passes,
                       per_pass, skip_events_});
  }
  clock_.skip(n);
  detector_.shift(n);
  if (copy_at_ == look_.count) copy_at_ += n;
  look_.count += n;
  s_.skipped += passes;
}

std::optional<StopInfo> IdleSkipper::self_loop() {
  if (!skip_) return self_loop_without_skipping();
  const std::uint64_t count = clock_.executed();
  const std::uint32_t pc = clock_.block_start();
  const std::uint64_t per_pass = std::max<std::uint32_t>(clock_.block_insns(), 1);
  board_.bus().advance(clock_.time_at(count));
  Picos ev = std::min(board_.bus().next_event(), deadlines_.interrupt_at());
  std::uint64_t limit = deadlines_.stop_at();
  if (handler_) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!handler_(machine_, ev)) return StopInfo{StopReason::Quit, pc, 0, "run ended by the idle handler"};
    if (stops_.requested()) return std::nullopt;
    ev = std::min(board_.bus().next_event(), deadlines_.interrupt_at());
    if (ev == kNever && mode_ == IdleMode::Blocking) {
      limit = std::min(limit, clock_.count_before(clock_.time_at(count) + picos_since(t0)));
    }
  }
  if ((!handler_ || mode_ == IdleMode::NonBlocking) && ev == kNever && deadlines_.unbounded()) {
    return StopInfo{StopReason::Quit, pc, 0,
                    per_pass == 1 ? "idle for ever: branch to self at " + hex32(pc) + " with nothing due"
                                  : "idle for ever: loop at " + hex32(pc) + " reads memory nothing will change"};
  }
  if (ev != kNever) limit = std::min(limit, clock_.count_before(ev));
  // Whole passes, each as the last: the core stays at the loop's start.
  if (limit != kNoCount && limit > count) {
    const std::uint64_t passes = (limit - count) / per_pass;
    s_.skipped += passes;
    clock_.set_executed(count + passes * per_pass);
  }
  return std::nullopt;
}

// Nothing is skipped: the loop runs on, and is looked at again a virtual
// millisecond later (each look restarts the core). With nothing due the
// handler is told so (kNever) and may end the run, as with skipping, at the
// same point; else it only gets to move host I/O.
std::optional<StopInfo> IdleSkipper::self_loop_without_skipping() {
  constexpr Picos kEvery = kPicosPerSecond / 1000;
  const std::uint64_t count = clock_.executed();
  const std::uint32_t pc = clock_.block_start();
  const Picos t = clock_.time_at(count);
  self_loop_quiet_until_ = std::max(count + 1, clock_.count_at(t + kEvery));
  board_.bus().advance(t);
  const Picos ev = std::min(board_.bus().next_event(), deadlines_.interrupt_at());
  if (handler_) {
    if (!handler_(machine_, ev == kNever ? kNever : t)) {
      return StopInfo{StopReason::Quit, pc, 0, "run ended by the idle handler"};
    }
  } else if (ev == kNever && deadlines_.unbounded()) {
    return StopInfo{StopReason::Quit, pc, 0, "idle for ever: branch to self at " + hex32(pc) + " with nothing due"};
  }
  return std::nullopt;
}

}  // namespace mpc555

#include "cpu/idle_skipper.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "util/hex.hpp"

namespace mpc555 {

namespace {

using Service = Watchdog::PassService::Kind;

constexpr const char* kForEver = "idle for ever: the firmware waits for an event that nothing will cause";

Picos picos_since(std::chrono::steady_clock::time_point t0) {
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  return static_cast<Picos>(waited.count()) * 1000;
}

}  // namespace

void IdleSkipper::forget() {
  detector_.reset();
  saved_.count = kNoCount;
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
  const CoreRegs regs = engine_.core_regs();
  const std::span<const std::uint8_t> sram = memory_.sram();
  const bool comparable = saved_.count == detector_.pass_start();
  const bool proven = comparable && regs == saved_.regs &&
                      std::memcmp(saved_.sram.data(), sram.data(), sram.size()) == 0;
  saved_.regs = regs;
  if (!proven) saved_.sram.assign(sram.begin(), sram.end());  // a proven pass left the copy as it is
  saved_.count = count;
  if (!proven) {
    // A loop that repeats its accesses but not its state (a counter, a
    // timeout) is not idle: look again less and less often.
    if (comparable) {
      proof_fails_ = std::min(proof_fails_ + 1, 8u);
      proof_wait_ = 1u << proof_fails_;
    }
    return;
  }
  proof_fails_ = 0;
  idle_pass(count, rest);
}

// How the pass that the last repetition closed treats the watchdog: the
// model judges its SWSR writes; swsr_at_ maps them back to the pass.
Watchdog::PassService IdleSkipper::pass_service(std::uint64_t per_pass) {
  const Watchdog& wd = board_.watchdog();
  if (judged_.generation == detector_.pass_generation() && judged_.per_pass == per_pass &&
      judged_.sypcr == wd.sypcr()) {
    return judged_.service;
  }
  swsr_writes_.clear();
  swsr_at_.clear();
  for (std::size_t i = 0; i < detector_.pass().size(); ++i) {
    const auto& a = detector_.pass()[i];
    if (!a.write || a.addr != Watchdog::kSwsr) continue;
    swsr_writes_.push_back(a.value);
    swsr_at_.push_back(i);
  }
  judged_ = Judged{detector_.pass_generation(), per_pass, wd.sypcr(), wd.pass_service(swsr_writes_, per_pass)};
  return judged_.service;
}

// Events the loop waits for: a watchdog it services is none of them.
Picos IdleSkipper::next_event(Service service) const {
  return board_.bus().next_event(service == Service::None ? nullptr : &board_.watchdog());
}

// No model event is due for the loop whose pass just repeated: only
// input can end its wait.
bool IdleSkipper::nothing_due(std::uint64_t count) {
  const std::uint64_t per_pass = detector_.pass_instructions();
  if (per_pass == 0) return false;
  // Another model's event is due whatever the loop does to the watchdog.
  // One still ahead is told without bringing the models to the access:
  // the access does that, and so does a look by the handler before it.
  const Picos t = clock_.time_at(count);
  if (board_.bus().pending_after(t, &board_.watchdog())) return false;
  board_.bus().advance(t);
  if (board_.bus().next_event(&board_.watchdog()) != kNever) return false;
  return next_event(pass_service(per_pass).kind) == kNever;
}

// The last pass that may be skipped must begin before every bound. Bounds
// are checked at block starts: the rest of this block, from the anchor
// read on (`rest`), runs after the skip before the next check.
std::uint64_t IdleSkipper::skip_limit(Service service, Picos event, std::uint64_t rest, std::uint64_t per_pass) const {
  std::uint64_t hard = deadlines_.instruction_limit();
  if (deadlines_.time_limit() != kNever) hard = std::min(hard, clock_.count_at(deadlines_.time_limit()));
  const Picos wd_at = board_.watchdog().expiry();
  if (service == Service::None && wd_at != kNever) hard = std::min(hard, clock_.count_at(wd_at));
  std::uint64_t limit = hard == kNoCount ? kNoCount : hard > rest ? hard - rest : 0;
  if (service == Service::Some && wd_at != kNever) {
    // Only the pass run after the skip services it: that must be in time.
    const std::uint64_t c = clock_.count_before(wd_at - 1);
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
  const Watchdog::PassService wd_service = pass_service(per_pass);
  const Service service = wd_service.kind;

  const Picos ev = next_event(service);
  if (!skip_) {
    // Nothing is skipped, but a wait that only input can end is told so.
    if (ev != kNever) return;
    if (handler_) {
      call_handler(count, ev);
    } else if (deadlines_.unbounded()) {
      idle_for_ever(engine_.reg(Reg::Pc), kForEver);
    }
    return;
  }
  std::uint64_t limit = skip_limit(service, ev, rest, per_pass);
  if (handler_) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call_handler(count, ev) || stops_.requested()) return;
    const Picos ev_after = next_event(service);
    limit = skip_limit(service, ev_after, rest, per_pass);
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
  // Each skipped pass serviced the watchdog as the ones that ran did.
  const std::uint64_t last_service =
      service == Service::Pair ? detector_.pass()[swsr_at_[wd_service.second_at]].at + passes * per_pass : 0;
  skip_passes(count, passes, per_pass);
  if (service == Service::Pair) board_.watchdog().skip_serviced(passes, clock_.time_at(last_service));
  deadlines_.update();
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
  saved_.count += n;
  s_.skipped += passes;
}

std::optional<StopInfo> IdleSkipper::self_loop() {
  if (!skip_) return self_loop_without_skipping();
  const std::uint64_t count = clock_.executed();
  const std::uint32_t pc = clock_.block_start();
  board_.bus().advance(clock_.time_at(count));
  Picos ev = board_.bus().next_event();
  std::uint64_t limit = deadlines_.stop_at();
  if (handler_) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!handler_(machine_, ev)) return StopInfo{StopReason::Quit, pc, 0, "run ended by the idle handler"};
    if (stops_.requested()) return std::nullopt;
    ev = board_.bus().next_event();
    if (ev == kNever && mode_ == IdleMode::Blocking) {
      limit = std::min(limit, clock_.count_before(clock_.time_at(count) + picos_since(t0)));
    }
  }
  if ((!handler_ || mode_ == IdleMode::NonBlocking) && ev == kNever && deadlines_.unbounded()) {
    return StopInfo{StopReason::Quit, pc, 0, "idle for ever: branch to self at " + hex32(pc) + " with nothing due"};
  }
  if (ev != kNever) limit = std::min(limit, clock_.count_before(ev));
  if (limit != kNoCount && limit > count) {
    s_.skipped += limit - count;
    clock_.set_executed(limit);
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
  const Picos ev = board_.bus().next_event();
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

#include "cpu/debug_points.hpp"

#include <algorithm>
#include <string>

#include "cpu/memory_map.hpp"
#include "cpu/ppc_decode.hpp"
#include "cpu/unicorn/helper_stores.hpp"
#include "util/hex.hpp"

namespace mpc555 {

DebugPoints::DebugPoints(Engine& engine, const Memory& memory, CodeCache& code, Stops& stops, VirtualClock& clock,
                         AccessLocator& locator, const CpuCore& core, ServedInstructions& served)
    : engine_(engine),
      memory_(memory),
      code_(code),
      stops_(stops),
      clock_(clock),
      locator_(locator),
      core_(core),
      served_(served) {
  served_.on_before_served(member<&DebugPoints::on_breakpoint>, this);
}

// ---- breakpoints -----------------------------------------------------------

void DebugPoints::add_breakpoint(std::uint32_t pc) {
  breakpoints_.insert(pc);
  hook_breakpoint(pc);
}

void DebugPoints::remove_breakpoint(std::uint32_t pc) {
  breakpoints_.erase(pc);
  if (pc != until_) unhook_breakpoint(pc);
}

// Unicorn looks for code hooks only when it translates, so the
// instruction's translation goes.
void DebugPoints::hook_breakpoint(std::uint32_t pc) {
  if (bp_hooks_.count(pc)) return;
  bp_hooks_[pc] = engine_.on_code(pc, pc, member<&DebugPoints::on_breakpoint>, this);
  code_.drop_insn(pc);
}

void DebugPoints::unhook_breakpoint(std::uint32_t pc) {
  auto it = bp_hooks_.find(pc);
  if (it == bp_hooks_.end()) return;
  engine_.remove_hook(it->second);
  code_.drop_insn(pc);
  bp_hooks_.erase(it);
}

void DebugPoints::on_breakpoint(std::uint32_t pc, std::uint32_t) {
  if (stops_.stopping() || (breakpoints_.empty() && !until_)) return;  // asked at every served instruction
  const std::uint64_t count = clock_.at_index(clock_.index_of(pc));
  if (pc == ignore_bp_) {  // the run started here: go over it once
    ignore_bp_.reset();
    ignored_ = Ignored{pc, count};
    return;
  }
  if (ignored_ && ignored_->pc == pc && ignored_->count == count) return;  // asked again for it
  if (!breakpoints_.count(pc) && pc != until_) return;
  clock_.cut_block(clock_.index_of(pc));
  stops_.end(StopReason::Breakpoint, pc, 0, "breakpoint at " + hex32(pc));
}

void DebugPoints::begin_run(std::uint32_t pc, std::optional<std::uint32_t> until) {
  take_watch_fault(pc);  // a permission still taken (the fault never came) is given back
  until_ = until;
  if (until) hook_breakpoint(*until);
  ignore_bp_.reset();
  ignored_.reset();
  if (bp_hooks_.count(pc)) ignore_bp_ = pc;
  // Resuming from a watchpoint stop carries out the access it stopped before.
  ignore_watch_.reset();
  if (pc == watch_stop_) ignore_watch_ = pc;
  ignore_watch_count_ = clock_.executed();
  watch_stop_.reset();
}

void DebugPoints::end_run() noexcept {
  if (until_ && !breakpoints_.count(*until_)) {
    try {
      unhook_breakpoint(*until_);
    } catch (...) {
    }
  }
  until_.reset();
}

// ---- watchpoints -----------------------------------------------------------
//
// Watchpoints stop before the access, as the core's data breakpoints do.
// A data hook on each watched range (and the bytes before it, where a
// multiple or string access that reaches it starts) checks the accessing
// instruction against every watchpoint, with the registers as it sees
// them. On a hit the access's mapping loses the permission for a moment:
// Unicorn then faults that access before it is made, the instruction
// undone, and the fault is taken as the watchpoint's stop. The accesses
// Unicorn makes in C helpers (store multiple and the like) pass no data
// hook: those instructions get a code hook of their own while watchpoints
// are set (cpu/unicorn/served_instructions.hpp).

namespace {
// Bytes a single load or store may span (lmw/stmw, lswx/stswx).
constexpr std::uint32_t kLongestAccess = 128;
}  // namespace

void DebugPoints::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0) return;
  const std::uint32_t lo = addr > kLongestAccess - 1 ? addr - (kLongestAccess - 1) : 0;
  const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(0xFFFFFFFFULL, addr + (len - 1ULL)));
  const Engine::HookId hook =
      engine_.on_data(lo, hi, kind != WatchKind::Write, kind != WatchKind::Read, member<&DebugPoints::on_watched>, this);
  const bool was = wants_helper_accesses();
  watches_.push_back(Watch{addr, len, kind, hook});
  code_.drop_all();
  helper_wants_changed(was);
}

void DebugPoints::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; });
  if (it == watches_.end()) return;
  const bool was = wants_helper_accesses();
  engine_.remove_hook(it->hook);
  watches_.erase(it);
  code_.drop_all();
  helper_wants_changed(was);
}

void DebugPoints::helper_wants_changed(bool was) {
  const bool now = wants_helper_accesses();
  if (now && !was) helper_hook_ = served_.on_helper_access(member<&DebugPoints::on_helper_access>, this);
  if (!now && was && helper_hook_) {
    served_.remove_helper_access(*helper_hook_);
    helper_hook_.reset();
  }
}

void DebugPoints::on_watched(bool write, std::uint32_t addr, unsigned size) {
  if (stops_.stopping()) return;
  const Located at = locator_.peek(addr, size, write);
  if (!check(at.pc, at.index)) return;
  faulting_ = engine_.mapping_of(addr);
  if (faulting_) engine_.protect(*faulting_, faulting_->perms & ~(write ? Engine::kWrite : Engine::kRead));
}

void DebugPoints::on_helper_access(std::uint32_t pc, std::uint32_t) {
  if (stops_.stopping()) return;
  if (!watches_.empty() && check(pc, clock_.index_of(pc))) return;
  report_helper_stores(pc);
}

bool DebugPoints::check(std::uint32_t pc, std::uint32_t index) {
  if (pc == ignore_watch_ && clock_.at_index(index) == ignore_watch_count_) return false;
  const auto op = ppc::decode_mem(memory_.word(pc));
  if (!op) return false;
  const std::uint32_t ea = op->start(ppc::effective_address(*op, [&](unsigned r) { return engine_.gpr(r); }));
  const std::uint64_t end = static_cast<std::uint64_t>(ea) + op->span();
  // A watchpoint of the access's own direction is named before an access
  // watchpoint over the same bytes, as a debugger reports it.
  const WatchKind own = op->store ? WatchKind::Write : WatchKind::Read;
  for (const WatchKind kind : {own, WatchKind::Access}) {
    for (const Watch& w : watches_) {
      if (w.kind != kind || ea >= static_cast<std::uint64_t>(w.addr) + w.len || w.addr >= end) continue;
      const std::uint32_t hit = std::max(ea, w.addr);
      clock_.cut_block(index);
      watch_stop_ = pc;
      stops_.end(StopReason::Watchpoint, pc, hit,
                 std::string(op->store ? "write" : "read") + " of " + hex32(hit) + " at pc " + hex32(pc))
          .watch = kind;
      return true;
    }
  }
  return false;
}

bool DebugPoints::take_watch_fault(std::uint32_t) {
  if (!faulting_) return false;
  engine_.protect(*faulting_, faulting_->perms);
  faulting_.reset();
  return true;
}

// ---- stores to SRAM --------------------------------------------------------
//
// A data hook sees the plain stores, and every store the core serves by
// callbacks. Those Unicorn makes in C helpers (store multiple, string,
// dcbz) into RAM pass no data hook: they are worked out from the
// registers before the instruction runs.

void DebugPoints::set_ram_write_hook(RamWriteHook hook) {
  const bool was = wants_helper_accesses();
  if (ram_hook_id_) {
    engine_.remove_hook(*ram_hook_id_);
    ram_hook_id_.reset();
  }
  ram_hook_ = std::move(hook);
  if (ram_hook_) {
    ram_hook_id_ = engine_.on_data(map::kSramMapBase, map::kSramEnd - 1, false, true,
                                   member<&DebugPoints::on_ram_write>, this);
  }
  code_.drop_all();
  helper_wants_changed(was);
}

void DebugPoints::on_ram_write(bool, std::uint32_t addr, unsigned size) {
  if (stops_.stopping() || !ram_hook_) return;
  ram_hook_(locator_.locate(addr, size, true).pc, addr, size);
}

// The stores of the helper-made access at `pc`, about to run, that no
// data hook will see.
void DebugPoints::report_helper_stores(std::uint32_t pc) {
  if (!ram_hook_) return;
  const auto op = ppc::decode_mem(memory_.word(pc));
  if (!op || !op->store) return;
  const std::uint32_t ea = ppc::effective_address(*op, [&](unsigned r) { return engine_.gpr(r); });
  auto unseen = [&](std::uint32_t addr) {
    return addr >= map::kSramBase && addr < map::kSramEnd && !core_.data_hooks_see_helper_store(addr);
  };
  ppc::each_helper_store(*op, ea, engine_.reg(Reg::Xer), [&](std::uint32_t addr, unsigned size) {
    if (unseen(addr)) ram_hook_(pc, addr, size);
  });
}

}  // namespace mpc555

#include "cpu/debug_points.hpp"

#include <algorithm>
#include <string>

#include "cpu/memory_map.hpp"
#include "cpu/ppc_decode.hpp"
#include "util/hex.hpp"

namespace mpc555 {

DebugPoints::DebugPoints(Engine& engine, const Memory& memory, CodeCache& code, Stops& stops, VirtualClock& clock,
                         AccessLocator& locator)
    : engine_(engine), memory_(memory), code_(code), stops_(stops), clock_(clock), locator_(locator) {}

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
  if (stops_.stopping()) return;
  if (pc == ignore_bp_) {  // the run started here: go over it once
    ignore_bp_.reset();
    return;
  }
  if (!breakpoints_.count(pc) && pc != until_) return;
  clock_.cut_block(clock_.index_of(pc));
  stops_.halt(Halt::Breakpoint, pc);
}

void DebugPoints::begin_run(std::uint32_t pc, std::optional<std::uint32_t> until) {
  until_ = until;
  if (until) hook_breakpoint(*until);
  ignore_bp_.reset();
  if (bp_hooks_.count(pc)) ignore_bp_ = pc;
  // Resuming from a watchpoint stop carries out the access it stopped before.
  ignore_watch_.reset();
  if (pc == watch_stop_) ignore_watch_ = pc;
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

void DebugPoints::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0) return;
  watches_.push_back(Watch{addr, len, kind});
  update_watch_hook();
}

void DebugPoints::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; });
  if (it == watches_.end()) return;
  watches_.erase(it);
  update_watch_hook();
}

// Watchpoints stop before the access, as the core's data breakpoints do:
// while any is set, a hook on every instruction checks each load and store
// against them, with the registers as the instruction sees them.
void DebugPoints::update_watch_hook() {
  if (!watches_.empty() && !watch_hook_) {
    watch_hook_ = engine_.on_code(1, 0, member<&DebugPoints::on_watch>, this);
    code_.drop_all();  // code hooks take effect in newly translated code only
  } else if (watches_.empty() && watch_hook_) {
    engine_.remove_hook(*watch_hook_);
    watch_hook_.reset();
    code_.drop_all();
  }
}

void DebugPoints::on_watch(std::uint32_t pc, std::uint32_t) {
  if (stops_.stopping()) return;
  if (pc == ignore_watch_) {
    ignore_watch_.reset();
    return;
  }
  ignore_watch_.reset();
  const auto op = ppc::decode_mem(memory_.word(pc));
  if (!op) return;
  std::uint32_t ea = op->ra ? engine_.gpr(op->ra) : 0;
  ea += op->indexed ? engine_.gpr(op->rb) : static_cast<std::uint32_t>(op->disp);
  const std::uint64_t end = static_cast<std::uint64_t>(ea) + op->span();
  for (const Watch& w : watches_) {
    const bool kind_ok = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == op->store;
    if (!kind_ok || ea >= static_cast<std::uint64_t>(w.addr) + w.len || w.addr >= end) continue;
    const std::uint32_t hit = std::max(ea, w.addr);
    clock_.cut_block(clock_.index_of(pc));
    watch_stop_ = pc;
    stops_.stop_with(StopReason::Watchpoint, pc, hit,
                     std::string(op->store ? "write" : "read") + " of " + hex32(hit) + " at pc " + hex32(pc));
    return;
  }
}

// ---- stores to SRAM --------------------------------------------------------

void DebugPoints::set_ram_write_hook(Machine::RamWriteHook hook) {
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
}

void DebugPoints::on_ram_write(bool, std::uint32_t addr, unsigned size) {
  if (stops_.stopping() || !ram_hook_) return;
  ram_hook_(locator_.locate(addr, size, true).pc, addr, size);
}

void DebugPoints::store_seen(std::uint32_t addr, unsigned size) {
  if (ram_hook_) ram_hook_(locator_.locate(addr, size, true).pc, addr, size);
}

}  // namespace mpc555

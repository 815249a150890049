#include "cpu/unicorn/served_instructions.hpp"

#include <algorithm>

#include "cpu/byte_order.hpp"
#include "cpu/memory_map.hpp"
#include "cpu/ppc_decode.hpp"

namespace mpc555 {

ServedInstructions::ServedInstructions(Engine& engine, const Memory& memory, CodeCache& code,
                                       InstructionServer& server)
    : engine_(engine), memory_(memory), code_(code), server_(server), native_reads_(engine.keeps_exception_sprs()) {
  engine_.on_new_block(member<&ServedInstructions::on_new_block>, this);
}

Engine::HookId ServedInstructions::on_helper_access(Engine::CodeFn fn, void* owner, bool first) {
  const bool was = !helpers_.empty();
  const HelperHook h{next_helper_id_++, fn, owner};
  helpers_.insert(first ? helpers_.begin() : helpers_.end(), h);
  if (!was) changed_all();  // hook what the code holds now
  return h.id;
}

void ServedInstructions::remove_helper_access(Engine::HookId id) {
  std::erase_if(helpers_, [id](const HelperHook& h) { return h.id == id; });
}

void ServedInstructions::on_before_served(Engine::CodeFn fn, void* owner) {
  stop_checks_.push_back(HelperHook{0, fn, owner});
}

void ServedInstructions::changed(std::uint32_t addr, std::uint32_t len) {
  if (len == 0) return;
  code_.drop(addr, static_cast<std::uint64_t>(addr) + len);
  // The flash may have moved to a buffer of its own.
  for (auto& [a, site] : sites_) {
    if (a - addr < len) site.code = memory_.host(a, 4);
  }
  scan(addr, len);
}

void ServedInstructions::changed_all() {
  changed(map::kFlashBase, map::kFlashSize);
  changed(map::kSramMapBase, map::kSramMapSize);
}

void ServedInstructions::hook(std::uint32_t addr) {
  const auto [it, added] = sites_.try_emplace(addr, Site{this});
  if (!added) return;
  it->second.code = memory_.host(addr, 4);
  decode(it->second, word_at(it->second));
  it->second.id = engine_.on_code(addr, addr, &ServedInstructions::on_site, &it->second);
}

void ServedInstructions::decode(Site& site, std::uint32_t word) const {
  site.word = word;
  site.kind = Kind::None;
  site.guarded = guarded(word);
  const unsigned primary = word >> 26;
  if (primary == 19 && ppc::is_rfi(word)) {
    site.kind = Kind::Rfi;
  } else if (const auto mv = primary == 31 ? ppc::decode_spr_move(word) : std::nullopt)  {
    if (served(*mv)) {
      site.kind = Kind::Spr;
      site.move = *mv;
      site.in_block = in_block(*mv);
    }
  } else if (const auto rs = primary == 31 ? ppc::mtmsr_source(word) : std::nullopt) {
    site.kind = Kind::ToMsr;
    site.gpr = *rs;
  } else if (ppc::helper_access(word)) {
    site.kind = Kind::Helper;
  }
}

void ServedInstructions::on_new_block(std::uint32_t pc, std::uint32_t size) {
  code_.translated();
  bool found = false;
  auto queue = [&](std::uint32_t a) {
    if (hooked(a)) return;
    rescan_queue_.push_back(a);
    found = true;
  };
  std::uint32_t before = word_before(pc);
  for (std::uint32_t a = pc; a < pc + size; a += 4) {
    const std::uint32_t w = memory_.word(a);
    if (needs_hook(w, before)) queue(a);
    before = w;
  }
  // A read that ends the block completes in the next one, which may have
  // been translated before the read was there.
  if (late_read(before)) queue(pc + size);
  // Stopping now keeps the block from running before its hooks exist.
  if (found) engine_.pause(Engine::Pause::Rescan, Engine::Rest::Discard);
}

void ServedInstructions::scan(std::uint32_t addr, std::uint32_t len) {
  std::vector<std::uint32_t> sites;
  const std::uint8_t* p = memory_.host(addr, len);
  if (!p) return;
  std::uint32_t off = (4 - addr % 4) % 4;
  std::uint32_t before = word_before(addr + off);
  for (; off + 4 <= len; off += 4) {
    const std::uint32_t w = load_be32(p + off);
    if (needs_hook(w, before)) sites.push_back(addr + off);
    before = w;
  }
  // The word after the range completes a read at its end.
  if (late_read(before) && memory_.host(addr + off, 4)) sites.push_back(addr + off);
  for (std::uint32_t a : sites) hook(a);
  for (std::uint32_t a : sites) code_.drop_insn(a);
}

// Inside a run only hooks are added; the blocks ahead are translated
// after this anyway. A site that only completes a read may lie in a block
// translated before (past the page, or code changed before it): it waits
// for the next rescan, and the read is served with a pc write until then.
void ServedInstructions::scan_ahead(std::uint32_t pc, bool inside_run) {
  const std::uint32_t end = (pc | (map::kPageSize - 1)) + 1;
  std::uint32_t before = word_before(pc);
  std::uint32_t a = pc;
  for (; a < end && memory_.host(a, 4); a += 4) {
    const std::uint32_t w = memory_.word(a);
    if (!hooked(a)) {
      if (inside_run && needs_own_hook(w)) {
        hook(a);
      } else if (needs_hook(w, before)) {
        queue_rescan(a);
      }
    }
    before = w;
    if (ppc::ends_block(w)) break;
  }
  if (a == end && late_read(before) && !hooked(a)) queue_rescan(a);
  if (!inside_run) apply_rescans();
}

void ServedInstructions::queue_rescan(std::uint32_t addr) {
  if (std::ranges::find(rescan_queue_, addr) == rescan_queue_.end()) rescan_queue_.push_back(addr);
}

void ServedInstructions::apply_rescans() {
  for (std::uint32_t a : rescan_queue_) {
    if (hooked(a)) continue;
    hook(a);
    code_.drop_insn(a);
  }
  rescan_queue_.clear();
}

void ServedInstructions::on_site(void* site, std::uint32_t pc, std::uint32_t size) {
  Site& s = *static_cast<Site*>(site);
  s.self->on_served(s, pc, size);
}

void ServedInstructions::on_served(Site& site, std::uint32_t pc, std::uint32_t size) {
  if (late_.from + 4 == pc) complete_late_read(true);
  const std::uint32_t word = word_at(site);
  if (word != site.word) decode(site, word);  // the code changed since it was hooked
  std::optional<RaisedException> refused;
  if (site.guarded) refused = guard_.refuses(guard_.owner, pc, word);
  // Nothing to serve: a read's completion only, or code that changed.
  if (!refused && (site.kind == Kind::None || (site.kind == Kind::Helper && helpers_.empty()))) return;
  // A stop before an in-block read needs no asking first: the read's
  // value is dropped when its instruction did not run.
  if (site.kind == Kind::Spr && site.in_block && !site.move.to_spr) return serve_spr_move(site, pc);
  for (const HelperHook& c : stop_checks_) {
    if (engine_.stopping()) return;
    c.fn(c.owner, pc, size);
  }
  if (engine_.stopping()) return;
  if (refused) return engine_.report_exception(*refused);
  switch (site.kind) {
    case Kind::Rfi: {
      std::uint32_t to = 0;
      if (!server_.return_from_interrupt(pc, to)) return engine_.clean_srr1();
      // As after a skip: the core leaves the block for the pc set. Memory
      // as it was at the last look there holds nothing new.
      if (!engine_.stopped()) {
        const std::uint64_t epoch = code_.memory_epoch();
        if (to == returned_.pc && epoch == returned_.epoch) return;
        scan_ahead(to, true);
        returned_ = {to, epoch};
      }
      return;
    }
    case Kind::ToMsr: {
      std::uint32_t value = engine_.gpr(site.gpr);
      if (!server_.move_to_msr(pc, value)) return;
      engine_.set_reg(Reg::Msr, value);
      return skip(pc);
    }
    case Kind::Spr: return serve_spr_move(site, pc);
    case Kind::Helper:
      for (std::size_t i = 0; i < helpers_.size(); ++i) helpers_[i].fn(helpers_[i].owner, pc, size);
      return;
    case Kind::None: return;
  }
}

void ServedInstructions::serve_spr_move(Site& site, std::uint32_t pc) {
  const ppc::SprMove& mv = site.move;
  std::uint32_t value = mv.to_spr ? engine_.gpr(mv.gpr) : 0;
  // A read stays in its block once the next instruction's hook is in place.
  bool in_place = site.in_block;
  if (in_place && !mv.to_spr && !site.next) {
    const auto next = sites_.find(pc + 4);
    site.next = next != sites_.end() ? &next->second : nullptr;
    in_place = site.next != nullptr;
  }
  using Goes = InstructionServer::Goes;
  if (!server_.move_spr(mv, pc, value, in_place ? Goes::InBlock : Goes::AfterPcWrite)) return;
  if (in_place) {
    if (!mv.to_spr) late_ = LateRead{pc, mv.gpr, value};
    return;
  }
  if (!mv.to_spr) engine_.set_gpr(mv.gpr, value);
  skip(pc);
}

void ServedInstructions::complete_late_read(bool ran) {
  if (ran) engine_.set_gpr(late_.gpr, late_.value);
  late_.from = kNoRead;
}

bool ServedInstructions::in_block(const ppc::SprMove& mv) {
  if (mv.mftb) return false;
  switch (mv.spr) {
    case ppc::kSprSrr0:
    case ppc::kSprSrr1:
    case ppc::kSprDar:
    case ppc::kSprDsisr:
    case ppc::kSprSprg0:
    case ppc::kSprSprg0 + 1:
    case ppc::kSprSprg0 + 2:
    case ppc::kSprSprg0 + 3: return true;
    default: return false;
  }
}

// Writing the pc makes Unicorn leave the block and go on from the next
// one, which must be scanned like a run start.
void ServedInstructions::skip(std::uint32_t pc) {
  const std::uint32_t next = pc + 4;
  engine_.set_reg(Reg::Pc, next);
  scan_ahead(next, true);
}

}  // namespace mpc555

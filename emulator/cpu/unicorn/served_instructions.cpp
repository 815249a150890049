#include "cpu/unicorn/served_instructions.hpp"

#include "cpu/byte_order.hpp"
#include "cpu/memory_map.hpp"
#include "cpu/ppc_decode.hpp"

namespace mpc555 {

ServedInstructions::ServedInstructions(Engine& engine, const Memory& memory, CodeCache& code,
                                       InstructionServer& server)
    : engine_(engine), memory_(memory), code_(code), server_(server) {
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
  scan(addr, len);
}

void ServedInstructions::changed_all() {
  changed(map::kFlashBase, map::kFlashSize);
  changed(map::kSramMapBase, map::kSramMapSize);
}

void ServedInstructions::hook(std::uint32_t addr) {
  if (hooks_.count(addr)) return;
  hooks_[addr] = engine_.on_code(addr, addr, member<&ServedInstructions::on_served>, this);
}

void ServedInstructions::on_new_block(std::uint32_t pc, std::uint32_t size) {
  code_.translated();
  bool found = false;
  for (std::uint32_t a = pc; a < pc + size; a += 4) {
    if (!hooks_.count(a) && needs_hook(memory_.word(a))) {
      rescan_queue_.push_back(a);
      found = true;
    }
  }
  // Stopping now keeps the block from running before its hooks exist.
  if (found) engine_.pause(Engine::Pause::Rescan, Engine::Rest::Discard);
}

void ServedInstructions::scan(std::uint32_t addr, std::uint32_t len) {
  std::vector<std::uint32_t> sites;
  const std::uint8_t* p = memory_.host(addr, len);
  if (!p) return;
  for (std::uint32_t off = (4 - addr % 4) % 4; off + 4 <= len; off += 4) {
    if (needs_hook(load_be32(p + off))) sites.push_back(addr + off);
  }
  for (std::uint32_t a : sites) hook(a);
  for (std::uint32_t a : sites) code_.drop_insn(a);
}

// Inside a run only hooks are added; the blocks ahead are translated
// after this anyway.
void ServedInstructions::scan_ahead(std::uint32_t pc, bool inside_run) {
  const std::uint32_t end = (pc | (map::kPageSize - 1)) + 1;
  for (std::uint32_t a = pc; a < end && memory_.host(a, 4); a += 4) {
    const std::uint32_t w = memory_.word(a);
    if (needs_hook(w) && !hooks_.count(a)) {
      if (inside_run) {
        hook(a);
      } else {
        rescan_queue_.push_back(a);
      }
    }
    if (ppc::ends_block(w)) break;
  }
  if (!inside_run) apply_rescans();
}

void ServedInstructions::apply_rescans() {
  for (std::uint32_t a : rescan_queue_) {
    if (hooks_.count(a)) continue;
    hook(a);
    code_.drop_insn(a);
  }
  rescan_queue_.clear();
}

void ServedInstructions::on_served(std::uint32_t pc, std::uint32_t size) {
  for (const HelperHook& c : stop_checks_) {
    if (engine_.stopping()) return;
    c.fn(c.owner, pc, size);
  }
  if (engine_.stopping()) return;
  const std::uint32_t word = memory_.word(pc);
  if (ppc::is_rfi(word)) {
    if (!server_.return_from_interrupt(pc)) return engine_.clean_srr1();
    // As after a skip: the core leaves the block for the pc set.
    if (!engine_.stopped()) scan_ahead(engine_.reg(Reg::Pc), true);
    return;
  }
  if (const auto rs = ppc::mtmsr_source(word)) {
    std::uint32_t value = engine_.gpr(*rs);
    if (!server_.move_to_msr(pc, value)) return;
    engine_.set_reg(Reg::Msr, value);
    return skip(pc);
  }
  const auto mv = ppc::decode_spr_move(word);
  if (!mv || !ppc::served_spr_move(*mv)) {
    if (!ppc::helper_access(word)) return;  // the code changed since it was hooked
    for (std::size_t i = 0; i < helpers_.size(); ++i) helpers_[i].fn(helpers_[i].owner, pc, size);
    return;
  }
  std::uint32_t value = mv->to_spr ? engine_.gpr(mv->gpr) : 0;
  if (!server_.move_spr(*mv, pc, value)) return;
  if (!mv->to_spr) engine_.set_gpr(mv->gpr, value);
  skip(pc);
}

// Writing the pc makes Unicorn leave the block and go on from the next
// one, which must be scanned like a run start.
void ServedInstructions::skip(std::uint32_t pc) {
  const std::uint32_t next = pc + 4;
  engine_.set_reg(Reg::Pc, next);
  scan_ahead(next, true);
}

}  // namespace mpc555

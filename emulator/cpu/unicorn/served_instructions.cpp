#include "cpu/unicorn/served_instructions.hpp"

#include "cpu/byte_order.hpp"
#include "cpu/memory_map.hpp"
#include "cpu/ppc_decode.hpp"

namespace mpc555 {

ServedInstructions::ServedInstructions(Engine& engine, const Memory& memory, CodeCache& code, VirtualClock& clock,
                                       SprUnit& sprs, std::function<void()> served)
    : engine_(engine),
      memory_(memory),
      code_(code),
      clock_(clock),
      sprs_(sprs),
      served_(std::move(served)) {
  engine_.on_new_block(member<&ServedInstructions::on_new_block>, this);
}

bool ServedInstructions::needs_hook(std::uint32_t word) const {
  const auto mv = ppc::decode_spr_move(word);
  if (mv) return ppc::served_spr_move(*mv);
  return check_ && ppc::helper_access(word);
}

void ServedInstructions::set_access_check(AccessCheck check) {
  const bool was = static_cast<bool>(check_);
  check_ = std::move(check);
  if (check_ && !was) code_.changed_all();  // hook what the code holds now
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

void ServedInstructions::on_served(std::uint32_t pc, std::uint32_t) {
  if (engine_.stopping()) return;
  const std::uint32_t word = memory_.word(pc);
  const auto mv = ppc::decode_spr_move(word);
  if (!mv || !ppc::served_spr_move(*mv)) {
    if (check_ && ppc::helper_access(word)) check_(pc);
    return;  // else the code changed since it was hooked
  }
  const std::uint32_t index = clock_.index_of(pc);
  const Picos t = clock_.time_at(clock_.at_index(index));
  served_();
  if (mv->to_spr) {
    if (!sprs_.write(mv->spr, engine_.gpr(mv->gpr), t, pc)) {
      clock_.cut_block(index);
      return;
    }
  } else {
    engine_.set_gpr(mv->gpr, sprs_.read(mv->spr, t));
  }
  // Skip the instruction: writing the pc makes Unicorn leave the block
  // and go on from the next one, which must be scanned like a run start.
  clock_.cut_block(index + 1);
  const std::uint32_t next = pc + 4;
  engine_.set_reg(Reg::Pc, next);
  scan_ahead(next, true);
}

}  // namespace mpc555

#include "cpu/unicorn/code_cache.hpp"

#include <algorithm>

#include "cpu/memory_map.hpp"
#include "cpu/unicorn/store_fastpath.hpp"

namespace mpc555 {

CodeCache::CodeCache(Engine& engine, std::uint64_t translation_budget)
    : engine_(engine), budget_(translation_budget) {
  engine_.on_new_block(member<&CodeCache::on_new_block>, this);
}

void CodeCache::drop(std::uint64_t lo, std::uint64_t hi) {
  // Unicorn drops a range within the mapping of its first byte only: a
  // range over the split SRAM page and the pages above goes in two.
  if (lo < map::kSramWholePages && hi > map::kSramWholePages) {
    drop(lo, map::kSramWholePages);
    lo = map::kSramWholePages;
  }
  engine_.drop_translations(lo, hi);
  ++translations_;
  ++offset_;
  ++code_epoch_;
  if (!calls_.empty()) forget_calls(lo, hi);
}

void CodeCache::drop_all() {
  drop(map::kFlashBase, map::kFlashBase + map::kFlashSize);
  drop(map::kSramMapBase, map::kSramEnd);
}

void CodeCache::flush_if_due() {
  if (translations_ < budget_) return;
  engine_.flush_translations();
  translations_ = 0;
  ++flushes_;
  ++offset_;
  ++code_epoch_;
  calls_.clear();
}

void CodeCache::arm_stop(std::uint32_t block, std::uint32_t bytes, std::uint32_t pc, Engine::CodeFn fn,
                         void* owner) {
  disarm_stop();
  if (stops_in(block, bytes, pc)) {
    armed_.push_back(Armed{pc, engine_.on_code_shared(pc, fn, owner)});
    return;
  }
  // The drop takes away every translation over the block: those that
  // call at stops come back at once, with their calls and this one, and
  // so does the block's own.
  const std::uint64_t hi = static_cast<std::uint64_t>(block) + bytes;
  std::vector<Calls> lost{Calls{block, bytes, {}}};
  std::vector<std::uint32_t> pcs{pc};
  for (const auto& [start, calls] : calls_) {
    if (start >= hi || static_cast<std::uint64_t>(start) + calls.bytes <= block) continue;
    if (start != block) lost.push_back(calls);
    pcs.insert(pcs.end(), calls.pcs.begin(), calls.pcs.end());
  }
  std::sort(lost.begin(), lost.end(), [](const Calls& a, const Calls& b) { return a.start < b.start; });
  std::sort(pcs.begin(), pcs.end());
  pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
  for (std::uint32_t at : pcs) armed_.push_back(Armed{at, engine_.on_code_shared(at, fn, owner)});
  drop(block, hi);
  fresh_ = {block, hi};
  // A hook at a block's first instruction would take the new translation
  // with it when it goes (and a stop there needs none): it goes before
  // that block is made, so the blocks are made in address order.
  for (const Calls& c : lost) {
    const auto first = std::find_if(armed_.begin(), armed_.end(), [&](const Armed& a) { return a.pc == c.start; });
    if (first != armed_.end()) {
      engine_.remove_hook(first->hook);
      armed_.erase(first);
    }
    // Told to the new-block hooks: its code may have changed since (a
    // guest store drops translations unseen), and what it holds to serve
    // is hooked before it runs, as for any new block.
    if (translatable(c.start)) engine_.translate(c.start);
  }
  // The stop's own hook is looked for while the block runs.
  if (std::none_of(armed_.begin(), armed_.end(), [&](const Armed& a) { return a.pc == pc; })) {
    armed_.push_back(Armed{pc, engine_.on_code_shared(pc, fn, owner)});
  }
}

bool CodeCache::translatable(std::uint32_t start) {
  return start < map::kFlashBase + map::kFlashSize || (start >= map::kSramWholePages && start < map::kSramEnd);
}

void CodeCache::disarm_stop() {
  fresh_.reset();
  for (const Armed& a : armed_) engine_.remove_hook(a.hook);
  armed_.clear();
}

bool CodeCache::stops_in(std::uint32_t block, std::uint32_t bytes, std::uint32_t pc) const {
  const auto it = calls_.find(block);
  if (it == calls_.end() || it->second.bytes != bytes) return false;
  return std::find(it->second.pcs.begin(), it->second.pcs.end(), pc) != it->second.pcs.end();
}

// Called for every new translation before it runs (Unicorn reports all
// but the first one an engine makes, which no stop can have been armed
// for). Made over the range dropped when the armed hooks were set, it
// holds their calls; else it holds none that can be trusted.
void CodeCache::on_new_block(std::uint32_t pc, std::uint32_t size) {
  ++code_epoch_;
  Calls calls{pc, size, {}};
  if (fresh_ && pc < fresh_->hi && static_cast<std::uint64_t>(pc) + size > fresh_->lo) {
    for (const Armed& a : armed_) {
      if (a.pc - pc < size) calls.pcs.push_back(a.pc);
    }
  }
  if (calls.pcs.empty()) {
    calls_.erase(pc);
  } else {
    calls_[pc] = std::move(calls);
  }
}

void CodeCache::forget_calls(std::uint64_t lo, std::uint64_t hi) {
  std::erase_if(calls_, [&](const auto& entry) {
    return entry.first < hi && static_cast<std::uint64_t>(entry.first) + entry.second.bytes > lo;
  });
}

void CodeCache::begin_run() {
  const std::uint64_t last = memory_epoch();
  stores_ = unicorn_guest_store_counter();
  offset_ = last + 1 - (stores_ ? *stores_ : 0);  // wraps as unsigned arithmetic does
  ++code_epoch_;
}

}  // namespace mpc555

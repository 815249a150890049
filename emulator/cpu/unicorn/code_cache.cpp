#include "cpu/unicorn/code_cache.hpp"

#include "cpu/memory_map.hpp"
#include "cpu/unicorn/store_fastpath.hpp"

namespace mpc555 {

namespace {

// Translations (new or dropped blocks) between two flushes of Unicorn's
// 1 GiB code buffer: a few hundred bytes each, so the buffer holds far
// more. A flush writes the whole buffer, so it is kept for code that is
// dropped again and again (stepping, self-modifying code).
constexpr std::uint64_t kTranslationBudget = 400'000;

}  // namespace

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
}

void CodeCache::drop_all() {
  drop(map::kFlashBase, map::kFlashBase + map::kFlashSize);
  drop(map::kSramMapBase, map::kSramEnd);
}

void CodeCache::flush_if_due() {
  if (translations_ < kTranslationBudget) return;
  engine_.flush_translations();
  translations_ = 0;
  ++offset_;
}

void CodeCache::begin_run() {
  const std::uint64_t last = memory_epoch();
  stores_ = unicorn_guest_store_counter();
  offset_ = last + 1 - (stores_ ? *stores_ : 0);  // wraps as unsigned arithmetic does
}

}  // namespace mpc555

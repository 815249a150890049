#include "cpu/unicorn/mapping_cache.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <array>
#include <atomic>

struct MemoryRegion;

namespace {

// Moves on every change of any engine's mappings; a kept answer holds
// only at the value it was kept at.
std::atomic<std::uint64_t> generation{1};

thread_local uc_struct* running = nullptr;

#ifdef MPC555_UNICORN_MEMORY_MAPPING

using LookupFn = MemoryRegion* (*)(uc_struct*, std::uint64_t);

// 2.0.1, as uc_version() reports it (major, minor, patch, extra).
constexpr unsigned kCheckedVersion = (2u << 24) | (0u << 16) | (1u << 8) | 0xFFu;

struct Library {
  LookupFn lookup = nullptr;
  bool checked = false;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.lookup = reinterpret_cast<LookupFn>(dlsym(RTLD_NEXT, "memory_mapping"));
    l.checked = l.lookup && uc_version(nullptr, nullptr) == kCheckedVersion;
    return l;
  }();
  return lib;
}

// Mappings are whole pages: every address of a page has the same answer.
struct Slot {
  uc_struct* uc = nullptr;
  std::uint64_t page = 0;
  std::uint64_t generation = 0;  // never a value of `generation`: empty
  MemoryRegion* region = nullptr;
};
constexpr unsigned kPageBits = 12;
thread_local std::array<Slot, 16> slots;

#endif

}  // namespace

#ifdef MPC555_UNICORN_MEMORY_MAPPING

extern "C" __attribute__((visibility("default"))) MemoryRegion* memory_mapping(uc_struct* uc, std::uint64_t address) {
  const Library& lib = library();
  // The library reaches this through its PLT: its own lookup is there.
  if (!lib.checked || uc != running) return lib.lookup ? lib.lookup(uc, address) : nullptr;
  const std::uint64_t page = address >> kPageBits;
  const std::uint64_t now = generation.load(std::memory_order_relaxed);
  Slot& s = slots[page % slots.size()];
  if (s.uc == uc && s.page == page && s.generation == now) return s.region;
  MemoryRegion* region = lib.lookup(uc, address);
  s = Slot{uc, page, now, region};
  return region;
}

#endif

namespace mpc555 {

CachedMappings::CachedMappings(uc_struct* uc) : outer_(running) { running = uc; }
CachedMappings::~CachedMappings() { running = outer_; }

MappingChange::MappingChange() : outer_(running) {
  running = nullptr;
  generation.fetch_add(1, std::memory_order_relaxed);
}
MappingChange::~MappingChange() {
  generation.fetch_add(1, std::memory_order_relaxed);
  running = outer_;
}

bool mapping_cache_active() {
#ifdef MPC555_UNICORN_MEMORY_MAPPING
  return library().checked;
#else
  return false;
#endif
}

}  // namespace mpc555

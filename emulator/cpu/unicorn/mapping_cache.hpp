#pragma once
// Unicorn 2.0.1 looks up the mapping of every access that leaves the
// translated code's fast path (each store to RAM, each register access)
// with a binary search of its mappings, its one-entry cache never set:
// about 70 instructions each time, most of a register access's own cost.
// mapping_cache.cpp defines that lookup in our executable (the library
// calls it through its PLT, as the entry points of store_fastpath.cpp),
// and for the engine that runs on this thread answers from the pages it
// looked up last, with the library's own answers, until a mapping of any
// engine changes. Any other core (the raw ones of the tests and the bench
// included), and any other library version, gets the library's lookup.
#include <cstdint>

struct uc_struct;

namespace mpc555 {

// While it lives, `uc` runs on this thread and its lookups may come from
// the cache.
class CachedMappings {
 public:
  explicit CachedMappings(uc_struct* uc);
  ~CachedMappings();
  CachedMappings(const CachedMappings&) = delete;
  CachedMappings& operator=(const CachedMappings&) = delete;

 private:
  uc_struct* outer_;
};

// Around a call that adds, removes or changes a mapping, or closes a
// core: the library looks up mappings while it changes them (the same
// address before and after a split), so none comes from the cache
// meanwhile, and no answer kept before holds after.
class MappingChange {
 public:
  MappingChange();
  ~MappingChange();
  MappingChange(const MappingChange&) = delete;
  MappingChange& operator=(const MappingChange&) = delete;

 private:
  uc_struct* outer_;
};

// True when this build defines the lookup and the loaded library is the
// version it was checked against.
bool mapping_cache_active();

}  // namespace mpc555

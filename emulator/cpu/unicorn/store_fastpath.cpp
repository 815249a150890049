// Unicorn 2.0.1 keeps no dirty-memory log, so every guest store to RAM
// leaves the translated fast path and checks whether it overwrote
// translated code: it calls page_collection_lock() over the bytes stored,
// tb_invalidate_phys_page_fast(), then page_collection_unlock(). The
// collection is a heap-allocated tree of page entries (allocated, filled,
// freed again on each store: about 100 ns, most of a store's cost) whose
// page "locks" do nothing in Unicorn, where an engine has one CPU and its
// page descriptors are its own; the invalidation never reads it.
//
// This file defines the two collection entry points in our executable.
// The library calls them through its PLT, so these definitions take the
// place of its own: lock hands back a token and unlock of the token does
// nothing. The check for overwritten code, and so self-modifying code,
// is untouched. Only the library version this was checked against gets
// the token; any other gets the library's own functions (found with
// RTLD_NEXT). The build compiles the replacement only when the library
// exports both symbols; tests/unicorn fails if it is not in effect.
#include "cpu/unicorn/store_fastpath.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>

namespace {

std::atomic<bool> enabled{true};
thread_local std::uint64_t uses = 0;
// Every call, token or not: each guest store to RAM makes one.
thread_local std::uint64_t stores = 0;

}  // namespace

// Referenced by the link (see emulator/CMakeLists.txt), so that every
// program with the emulator carries this file.
extern "C" __attribute__((used)) const char mpc555_unicorn_store_fastpath = 1;

#ifdef MPC555_UNICORN_STORE_FASTPATH

struct page_collection;

namespace {

using LockFn = page_collection* (*)(struct uc_struct*, std::uint64_t, std::uint64_t);
using UnlockFn = void (*)(page_collection*);

// 2.0.1, as uc_version() reports it (major, minor, patch, extra).
constexpr unsigned kCheckedVersion = (2u << 24) | (0u << 16) | (1u << 8) | 0xFFu;

struct Library {
  LockFn lock = nullptr;
  UnlockFn unlock = nullptr;
  bool checked = false;  // the version the token is known to be safe with
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_ppc"));
    l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_ppc"));
    l.checked = l.lock && l.unlock && uc_version(nullptr, nullptr) == kCheckedVersion;
    return l;
  }();
  return lib;
}

// Never dereferenced: the library only hands it back to unlock.
alignas(16) char token_storage[16];
page_collection* const kToken = reinterpret_cast<page_collection*>(token_storage);

}  // namespace

// The library's symbols carry the target's suffix: these are the 32-bit
// PowerPC ones.
extern "C" {

__attribute__((visibility("default"))) page_collection* page_collection_lock_ppc(struct uc_struct* uc,
                                                                                  std::uint64_t start,
                                                                                  std::uint64_t end) {
  const Library& lib = library();
  ++stores;
  if (lib.checked && enabled.load(std::memory_order_relaxed)) {
    ++uses;
    return kToken;
  }
  return lib.lock ? lib.lock(uc, start, end) : nullptr;
}

__attribute__((visibility("default"))) void page_collection_unlock_ppc(page_collection* set) {
  if (set == kToken || !set) return;
  if (const UnlockFn unlock = library().unlock) unlock(set);
}

}  // extern "C"

#endif

namespace mpc555 {

bool unicorn_store_fastpath_active() {
#ifdef MPC555_UNICORN_STORE_FASTPATH
  return library().checked && enabled.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void set_unicorn_store_fastpath(bool on) { enabled.store(on, std::memory_order_relaxed); }

std::uint64_t unicorn_store_fastpath_uses() { return uses; }

const std::uint64_t* unicorn_guest_store_counter() {
#ifdef MPC555_UNICORN_STORE_FASTPATH
  if (library().checked) return &stores;
#endif
  return nullptr;
}

}  // namespace mpc555

#pragma once
// Stores to RAM without Unicorn 2.0.1's per-store bookkeeping allocation;
// see store_fastpath.cpp for why it is sound.
#include <cstdint>

namespace mpc555 {

// True when this build replaces the bookkeeping and the loaded library is
// the version it was checked against (and the replacement is switched on).
bool unicorn_store_fastpath_active();

// Off: every call goes to the library's own code, for a measurement
// against stock Unicorn. On by default.
void set_unicorn_store_fastpath(bool on);

// Calls this thread has made into the replacement while it was active.
std::uint64_t unicorn_store_fastpath_uses();

// This thread's count of guest stores to RAM, through any core: the
// library checks each for overwritten code in the entry point above, so
// a count that stands means no guest store changed memory. Null where
// the count cannot be had (this build or library), and then nothing may
// be concluded from it.
const std::uint64_t* unicorn_guest_store_counter();

}  // namespace mpc555

#pragma once
// Unicorn reports an exception by QEMU's number for it, with the pc past
// the instruction that raised it: here it gets its name and the pc the
// architecture gives it.
#include <cstdint>

#include "cpu/exceptions.hpp"

namespace mpc555 {

// `number` as the interrupt hook gets it, `nip` the pc it reads there,
// `word` the instruction at nip - 4 and `msr` the MSR then.
RaisedException name_exception(unsigned number, std::uint32_t nip, std::uint32_t word, std::uint32_t msr);

}  // namespace mpc555

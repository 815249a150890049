#pragma once
// The register state an exception entry saves (catch.S), as the assembly
// and the monitor's C++ both see it: r0-r31, then the rest at these byte
// offsets.
#define FRAME_PC     128
#define FRAME_MSR    132
#define FRAME_CR     136
#define FRAME_LR     140
#define FRAME_CTR    144
#define FRAME_XER    148
#define FRAME_VECTOR 152
#define FRAME_DAR    156
// The monitor's second stack, for while a stopped program keeps the first.
#define SPARE_STACK_SIZE 512

#ifndef __ASSEMBLER__
#include "types.hpp"

namespace monitor {

struct Frame {
  UNS32 r[32];
  UNS32 pc, msr, cr, lr, ctr, xer;
  UNS32 vector;  // the slot's offset in the table: 0x200 a machine check
  UNS32 dar;
};
static_assert(__builtin_offsetof(Frame, pc) == FRAME_PC && __builtin_offsetof(Frame, dar) == FRAME_DAR);
static_assert(__builtin_offsetof(Frame, vector) == FRAME_VECTOR && __builtin_offsetof(Frame, xer) == FRAME_XER);

}  // namespace monitor
#endif

// b and bc: breakpoints as trap words, written over the program's words
// only while it runs and taken out again when it stops or returns, so that
// d, c and l always see the program as it was loaded. In the free SRAM only:
// the flash is read only here.
#include "monitor.hpp"

namespace monitor {

namespace {

constexpr UNS8 kMaxBreaks = 8;
constexpr UNS32 kTrapWord = 0x7FE00008;  // tw 31,0,0: always traps

UNS32 at[kMaxBreaks];
UNS32 saved[kMaxBreaks];
UNS8 count;
BOOL planted;

volatile UNS32& code(UNS32 addr) { return *reinterpret_cast<volatile UNS32*>(addr); }

UNS8 index_of(UNS32 addr) {
  UNS8 i = 0;
  while (i < count && at[i] != addr) {
    ++i;
  }
  return i;
}

}  // namespace

bool is_break(UNS32 addr) { return index_of(addr) < count; }

void plant() {
  for (UNS8 i = 0; i < count; ++i) {
    saved[i] = code(at[i]);
    code(at[i]) = kTrapWord;
  }
  planted = 1;
}

void lift() {
  if (planted) {
    for (UNS8 i = count; i-- != 0;) {
      code(at[i]) = saved[i];
    }
  }
  planted = 0;
}

const char* add_break(UNS32 addr) {
  if ((addr & 3) != 0) {
    return "breakpoint address not word-aligned";
  }
  if (is_break(addr)) {
    return "breakpoint set already";
  }
  if (count == kMaxBreaks) {
    return "8 breakpoints set already";
  }
  const char* why = problem(addr, 4, kLoad);
  if (why == nullptr) {
    at[count++] = addr;
  }
  return why;
}

bool remove_break(UNS32 addr) {
  const UNS8 i = index_of(addr);
  if (i == count) {
    return false;
  }
  at[i] = at[--count];
  return true;
}

void set_break(UNS8) {
  UNS32 addr;
  const Arg given = next(addr);
  if (given == kBad || !at_end()) {
    return;
  }
  if (given == kNone) {
    for (UNS8 i = 0; i < count; ++i) {
      put_hex(at[i], 8);
      put('\n');
    }
    if (count == 0) {
      say("no breakpoints\n");
    }
    return;
  }
  const char* why = add_break(addr);
  if (why != nullptr) {
    refuse(why);
  }
}

void clear_break(UNS8) {
  UNS32 addr;
  const Arg given = next(addr);
  if (given == kBad || !at_end()) {
    return;
  }
  if (given == kNone) {
    count = 0;
    return;
  }
  if (!remove_break(addr)) {
    refuse("no breakpoint there");
  }
}

}  // namespace monitor

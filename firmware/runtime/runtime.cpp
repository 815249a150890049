// Runtime start-up and the standard-library routines the firmware needs.
// Built with -fno-builtin and -fno-tree-loop-distribute-patterns, so the
// copy and fill loops cannot be turned back into calls to themselves; with
// -fno-optimize-sibling-calls, so main runs in a frame of its own below the
// start-up's initial frame; and with -fno-branch-count-reg: a count
// register loop takes two instructions more than a compare-and-branch one,
// and the blocks here are a few hundred bytes at most.
#include "libc.hpp"
#include "types.hpp"

extern "C" {
// Region bounds from the link description.
extern UNS8 __DATA_ROM[], __DATA_RAM[], __DATA_END[], __BSS_START[], __BSS_END[];
int main();
}

namespace {

// The compiler takes distinct link symbols for distinct objects and may fold
// comparisons between them; these bounds can be equal.
template <typename T>
[[gnu::always_inline]] inline T* linked(T* symbol) {
  asm("" : "+r"(symbol));
  return symbol;
}

}  // namespace

extern "C" {

int __init_main() {
  UNS8* const rom = linked(__DATA_ROM);
  UNS8* const ram = linked(__DATA_RAM);
  if (rom != ram) {
    memcpy(ram, rom, linked(__DATA_END) - ram);
  }
  memset(__BSS_START, 0, linked(__BSS_END) - __BSS_START);  // stores nothing when empty
  // No static initialisers to run: the link refuses a non-empty .init_array.
  return main();
}

void* memcpy(void* dst, const void* src, size_t n) {
  UNS8* d = static_cast<UNS8*>(dst);
  const UNS8* s = static_cast<const UNS8*>(src);
  while (n-- != 0) {
    *d++ = *s++;
  }
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  UNS8* d = static_cast<UNS8*>(dst);
  while (n-- != 0) {
    *d++ = static_cast<UNS8>(value);
  }
  return dst;
}

int tolower(int c) {
  return static_cast<unsigned>(c - 'A') <= 'Z' - 'A' ? c + ('a' - 'A') : c;
}

}  // extern "C"

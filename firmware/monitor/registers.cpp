// r and s: the registers of the program an exception stopped, as the
// exception entry saved them, a change of one before it goes on, and one
// instruction of it by the trace exception.
#include "frame.hpp"
#include "monitor.hpp"
#include "regs.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

namespace {

// The frame's words in order: r0-r31, then these.
const char kNamed[][4] = {"pc", "msr", "cr", "lr", "ctr", "xer"};
constexpr UNS8 kGprs = 32;
constexpr UNS8 kWords = kGprs + sizeof kNamed / sizeof kNamed[0];
constexpr UNS8 kPerLine = 4;
constexpr UNS8 kNoRegister = 0xFF;
static_assert(__builtin_offsetof(Frame, xer) == 4 * (kWords - 1));

constexpr UNS8 kPc = kGprs;
constexpr UNS8 kMsr = kGprs + 1;

const UNS32* word_of(const Frame& f, UNS8 i) { return &f.r[0] + i; }
UNS32* word(UNS8 i) { return &stopped_program.r[0] + i; }

Frame before_step;

// "r7", "msr": the name and blanks up to 4 columns.
void put_name(UNS8 i) {
  UNS8 width = 2;
  if (i < kGprs) {
    put('r');
    put_dec(i);
    width = i < 10 ? 2 : 3;
  } else {
    say(kNamed[i - kGprs]);
    width = i - kGprs == 0 || i - kGprs == 2 || i - kGprs == 3 ? 2 : 3;
  }
  while (width++ < 4) {
    put(' ');
  }
}

bool same(UNS16 at, const char* name) {
  while (*name != 0 && inbuf[at] == static_cast<UNS8>(*name)) {
    ++at;
    ++name;
  }
  return *name == 0 && word_end(inbuf[at]);
}

// The register named at inbuf[at], or kNoRegister.
UNS8 named(UNS16 at) {
  for (UNS8 i = 0; i < kWords - kGprs; ++i) {
    if (same(at, kNamed[i])) {
      return kGprs + i;
    }
  }
  if (inbuf[at] != 'r') {
    return kNoRegister;
  }
  UNS8 n = 0;
  UNS8 digits = 0;
  while (inbuf[++at] >= '0' && inbuf[at] <= '9' && digits++ < 2) {
    n = static_cast<UNS8>(10 * n + (inbuf[at] - '0'));
  }
  return digits != 0 && word_end(inbuf[at]) && n < kGprs ? n : kNoRegister;
}

}  // namespace

UNS8 stepping;

void step(UNS8) {
  if (!at_end()) {
    return;
  }
  if (!program_stopped) {
    refuse("no stopped program");
    return;
  }
  before_step = stopped_program;
  stopped_program.msr |= MSR_SE;
  stepping = kStep;
  go_on();
}

void show_step() {
  put_hex(before_step.pc, 8);
  say("  ");
  put_hex(*reinterpret_cast<const UNS32*>(before_step.pc), 8);
  for (UNS8 i = 0; i < kWords; ++i) {
    if (i == kMsr || (i != kPc && *word_of(before_step, i) == *word(i))) {
      continue;
    }
    say("  ");
    put_name(i);
    put_hex(*word(i), 8);
  }
  put('\n');
}

void registers(UNS8) {
  skip_blanks();
  const UNS16 at = Rcount;
  if (!program_stopped) {
    refuse("no stopped program");
    return;
  }
  if (inbuf[at] == 0) {
    for (UNS8 i = 0; i < kWords; ++i) {
      put_name(i);
      put_hex(*word(i), 8);
      say(i % kPerLine == kPerLine - 1 || i == kWords - 1 ? "\n" : "  ");
    }
    return;
  }
  const UNS8 i = named(at);
  if (i == kNoRegister) {
    refuse_word("no such register", at);
    return;
  }
  while (!word_end(inbuf[Rcount])) {
    ++Rcount;
  }
  UNS32 value;
  if (need(value) && at_end()) {
    *word(i) = value;
  }
}

}  // namespace monitor

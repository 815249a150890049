// Arguments from the command line in serial::inbuf: hexadecimal numbers of
// one to eight digits, as GetAddr parses them, separated by blanks.
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

bool word_end(UNS8 c) { return c == 0 || c == ' ' || c == '\t'; }

void skip_blanks() {
  // The line's terminating 0 is no blank: Rcount stays inside the line.
  while (inbuf[Rcount] != 0 && word_end(inbuf[Rcount])) {
    ++Rcount;
  }
}

void refuse(const char* problem) {
  say(problem);
  say("; h for help\n");
}

void refuse_word(const char* problem, UNS16 at) {
  say(problem);
  say(": ");
  while (!word_end(inbuf[at])) {
    put(inbuf[at++]);
  }
  say("; h for help\n");
}

Arg next(UNS32& value) {
  skip_blanks();
  const UNS16 at = Rcount;
  if (inbuf[at] == 0) {
    return kNone;
  }
  // A word is a number only when the digits end it: 12g, 0x10 and nine
  // digits are refused, not cut.
  if (GetAddr() != 0 || !word_end(inbuf[Rcount])) {
    refuse_word("not a number", at);
    return kBad;
  }
  value = Addr;
  return kGot;
}

bool need(UNS32& value) {
  const Arg got = next(value);
  if (got == kNone) {
    refuse("missing argument");
  }
  return got == kGot;
}

bool at_end() {
  skip_blanks();
  if (inbuf[Rcount] != 0) {
    refuse("too many arguments");
    return false;
  }
  return true;
}

}  // namespace monitor

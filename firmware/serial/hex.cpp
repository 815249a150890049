// Hexadecimal parsing. Only GetAddr validates; tohex and StrHexNum convert
// whatever they are given, and none of them skips separators.
#include "serial.hpp"

namespace serial {

UNS32 Addr;

unsigned int tohex(UNS16 number) {
  if (static_cast<unsigned>(number - '0') <= 9) {
    return number - 0x30u;
  }
  if (static_cast<unsigned>(number - 'A') <= 5) {
    return number - 0x37u;
  }
  // Lower-case digits land here; anything else wraps to no digit value.
  return number - 0x57u;
}

UNS8 hexvalue(UNS8 number) {
  // Setting bit 5 maps 'A'-'F' onto 'a'-'f' and nothing else onto them;
  // the two ranges are disjoint, so the sum is 0 or 1.
  return (static_cast<unsigned>(number - '0') < 10) +
         (static_cast<unsigned>((number | 0x20) - 'a') < 6);
}

unsigned int StrHexNum(const UNS8* ptr, UNS8 bytes) {
  // At most four digits for a word, two otherwise, and never fewer than
  // one: an empty string converts its terminator as its one digit.
  const UNS8* const limit = ptr + (bytes == 2 ? 4 : 2);
  const UNS8* const end = ptr + strlength(ptr);
  unsigned int value = 0;
  do {
    value = (value << 4) + tohex(*ptr++);
  } while (ptr < limit && ptr < end);
  return value;
}

UNS8 GetAddr() {
  // The line's terminating 0 is no digit, so the scan stays in the buffer
  // as long as Rcount does not pass it. A ninth digit is left for the next
  // call.
  unsigned i = Rcount;
  UNS32 value = 0;
  unsigned left = 8;
  while (hexvalue(inbuf[i])) {
    value = (value << 4) + tohex(inbuf[i++]);
    if (--left == 0) {
      break;
    }
  }
  const bool none = left == 8;  // no digit at Rcount: nothing changes
  if (!none) {
    Rcount = static_cast<UNS16>(i);
    Addr = value;
  }
  return none;
}

}  // namespace serial

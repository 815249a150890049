// Line input: the line editor and the fixed-count reader over the shared
// input buffer. Both take each byte from GetSByte, so they wait with the
// watchdog serviced.
#include "libc.hpp"
#include "serial.hpp"

namespace serial {

UNS8 inbuf[kInbufSize];
UNS16 Wcount;
UNS16 Rcount;
UNS8 echo;

namespace {

constexpr UNS8 BS = 0x08;
constexpr UNS8 LF = 0x0A;
constexpr UNS8 CR = 0x0D;
constexpr UNS8 CAN = 0x18;
constexpr UNS8 DEL = 0x7F;

}  // namespace

UNS8 GetString() {
  Rcount = 0;
  Wcount = 0;
  // Wcount is live while the line is read: the index where the next byte
  // goes. The byte that ends the line is neither stored nor echoed; its
  // partner of a CR LF pair stays in the receiver for the next read.
  for (;;) {
    GetSByte();
    const UNS8 c = SByte;
    if (c == CR || c == LF) {
      break;
    }
    if (echo == 1) {
      if (c == DEL || c == CAN) {
        Wcount = 0;  // the terminal keeps showing the discarded text
        continue;
      }
      if (c == BS) {
        putchar(BS);
        if (Wcount > 0) {
          --Wcount;
        }
        continue;
      }
      putch(c);  // echoed even when the line is full and the byte is dropped
    }
    if (Wcount < kLineMax) {
      inbuf[Wcount] = static_cast<UNS8>(tolower(c));
      ++Wcount;
    }
  }
  inbuf[Wcount] = 0;
  return 0;
}

int getn(UNS8 num) {
  // Callers must not ask for more than a line holds; stop there rather
  // than write past the buffer when one does.
  const UNS8 count = num < kLineMax ? num : static_cast<UNS8>(kLineMax);
  Wcount = 0;
  while (Wcount < count) {
    GetSByte();
    inbuf[Wcount] = SByte;
    ++Wcount;
  }
  inbuf[Wcount] = 0;
  return count;
}

}  // namespace serial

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
  unsigned count = 0;  // Wcount, kept in a register until the line is done
  // The byte that ends the line is neither stored nor echoed; its partner
  // of a CR LF pair stays in the receiver for the next read.
  for (;;) {
    GetSByte();
    const UNS8 c = SByte;
    if (c == CR || c == LF) {
      break;
    }
    if (echo == 1) {
      if (c == DEL || c == CAN) {
        count = 0;  // the terminal keeps showing the discarded text
        continue;
      }
      if (c == BS) {
        putchar(BS);
        if (count > 0) {
          --count;
        }
        continue;
      }
      putch(c);  // echoed even when the line is full and the byte is dropped
    }
    if (count < kLineMax) {
      inbuf[count++] = static_cast<UNS8>(tolower(c));
    }
  }
  inbuf[count] = 0;
  Wcount = count;
  return 0;
}

int getn(UNS8 num) {
  // Callers must not ask for more than a line holds; stop there rather
  // than write past the buffer when one does.
  unsigned i = 0;
  while (i < num && i < kLineMax) {
    GetSByte();
    inbuf[i++] = SByte;
  }
  inbuf[i] = 0;
  Wcount = i;
  return i;
}

}  // namespace serial

// Number formatting and byte helpers. Digits are computed, never looked up.
#include "serial.hpp"

namespace serial {

UNS16 LowNibble(UNS16 byte) { return byte & 0x000F; }
UNS16 HighNibble(UNS16 byte) { return byte >> 4; }  // not masked: 0x1234 -> 0x0123
UNS16 HiByte(UNS16 word) { return word >> 8; }
UNS16 LoByte(UNS16 word) { return word & 0x00FF; }

UNS16 strlength(const UNS8* sptr) {
  const UNS8* end = sptr;
  while (*end != 0) {
    ++end;
  }
  return static_cast<UNS16>(end - sptr);  // a UNS16 count: modulo 65536
}

void reverse(UNS8* rptr) {
  // Signed indices: an empty string gives counte = -1 and no exchange.
  int countb = 0;
  int counte = strlength(rptr) - 1;
  while (countb < counte) {
    const UNS8 tbyte = rptr[countb];
    rptr[countb++] = rptr[counte];
    rptr[counte--] = tbyte;
  }
}

void itoa(UNS32 n, UNS8* s) {
  UNS8* ptr = s;
  do {
    *ptr++ = static_cast<UNS8>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  *ptr = 0;
  reverse(s);
}

void htoa(UNS32 n, UNS8* s) {
  UNS8* ptr = s;
  do {
    const UNS8 val = n & 0xF;
    *ptr++ = static_cast<UNS8>(val < 10 ? 0x30 + val : 0x37 + val);
    n >>= 4;
  } while (n != 0);
  *ptr = 0;
  reverse(s);
}

void puth(UNS32 num, int width) {
  UNS8 tempbuf[11];
  htoa(num, tempbuf);
  const int counte = strlength(tempbuf);
  while (width > counte) {  // counting width down cannot overflow, even from INT_MIN
    putch('0');
    --width;
  }
  puts(tempbuf);
}

void puti(UNS32 num) {
  UNS8 tempbuf[11];  // every UNS32: ten digits and the terminator
  itoa(num, tempbuf);
  puts(tempbuf);
}

}  // namespace serial

// d, m, f and c. Every access is one access of the chosen width through
// the register layer, so peripheral registers can be read and written as
// the chip wants them. Long operations service the watchdog and the
// receiver as they go, and stop at Ctrl-C.
#include "io.hpp"
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

namespace {

constexpr UNS32 kLineBytes = 16;
constexpr UNS32 kDefaultCount = 4 * kLineBytes;
constexpr UNS32 kServiceEvery = 64;  // bytes between services of the watchdog and the receiver

// Where `d` without arguments goes on: after the last line shown.
UNS32 next_addr;
UNS32 next_count;

UNS32 read(UNS32 addr, UNS8 width) {
  if (width == 1) {
    return io::read8(addr);
  }
  return width == 2 ? io::read16(addr) : io::read32(addr);
}

void write(UNS32 addr, UNS8 width, UNS32 value) {
  if (width == 1) {
    io::write8(addr, static_cast<UNS8>(value));
  } else if (width == 2) {
    io::write16(addr, static_cast<UNS16>(value));
  } else {
    io::write32(addr, value);
  }
}

bool fits(UNS32 value, UNS8 width) { return width == 4 || (value >> (8 * width)) == 0; }

// A Ctrl-C stops a long operation before `addr`, and says so.
bool stopped(UNS32 addr) {
  if (!take_interrupt()) {
    return false;
  }
  say("stopped at ");
  put_hex(addr, 8);
  put('\n');
  return true;
}

// Every kServiceEvery bytes of a long operation on `addr`: the services,
// and whether it stops there.
bool stops_at(UNS32 addr, UNS32 done) {
  if (done % kServiceEvery != 0) {
    return false;
  }
  service();
  return stopped(addr + done);
}

// Reflected CRC-32, four bits at a time: 16 entries instead of 256.
struct CrcTable {
  UNS32 entry[16];
  constexpr CrcTable() : entry() {
    for (UNS32 n = 0; n < 16; ++n) {
      UNS32 c = n;
      for (int bit = 0; bit < 4; ++bit) {
        c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      }
      entry[n] = c;
    }
  }
};
constexpr CrcTable kCrc;

constexpr UNS32 crc_of(UNS32 crc, UNS8 byte) {
  crc = kCrc.entry[(crc ^ byte) & 0xF] ^ (crc >> 4);
  return kCrc.entry[(crc ^ (byte >> 4)) & 0xF] ^ (crc >> 4);
}

constexpr UNS32 crc_check() {
  UNS32 crc = ~0u;
  for (const char* p = "123456789"; *p != 0; ++p) {
    crc = crc_of(crc, static_cast<UNS8>(*p));
  }
  return ~crc;
}
static_assert(crc_check() == 0xCBF43926, "the CRC-32 check value of zlib");

}  // namespace

void display(UNS8 width) {
  UNS32 addr = next_addr;
  UNS32 count = next_count != 0 ? next_count : kDefaultCount;
  const Arg given = next(addr);
  if (given == kBad) {
    return;
  }
  if (given == kGot) {
    count = kDefaultCount;
    if (next(count) == kBad) {
      return;
    }
  }
  if (!at_end() || !aligned(addr, count, width) || !usable(addr, count, kRead)) {
    return;
  }
  next_addr = addr + count;
  next_count = count;
  while (count != 0) {
    if (stopped(addr)) {  // each line's output served the receiver
      next_addr = addr;   // d goes on with the rest
      next_count = count;
      return;
    }
    const UNS32 n = count < kLineBytes ? count : kLineBytes;
    UNS8 text[kLineBytes];
    put_hex(addr, 8);
    put(' ');
    for (UNS32 i = 0; i < n; i += width) {
      const UNS32 value = read(addr + i, width);
      text[i] = static_cast<UNS8>(value);
      put(' ');
      put_hex(value, 2 * width);
    }
    if (width == 1) {
      for (UNS32 i = n; i < kLineBytes; ++i) {
        say("   ");
      }
      say("  ");
      for (UNS32 i = 0; i < n; ++i) {
        put(text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '.');
      }
    }
    put('\n');
    addr += n;
    count -= n;
  }
}

void modify(UNS8 width) {
  UNS32 addr;
  if (!need(addr)) {
    return;
  }
  // All values are parsed and checked before the first write.
  const UNS16 values = Rcount;
  UNS32 count = 0;
  UNS32 value;
  Arg got;
  while ((got = next(value)) == kGot) {
    if (!fits(value, width)) {
      refuse("value too large for the width");
      return;
    }
    count += width;
  }
  if (got == kBad) {
    return;
  }
  if (count == 0) {
    refuse("missing argument");
    return;
  }
  if (!aligned(addr, count, width) || !usable(addr, count, kWrite)) {
    return;
  }
  Rcount = values;
  while (next(value) == kGot) {
    write(addr, width, value);
    addr += width;
  }
}

void fill(UNS8) {
  UNS32 addr, count, value;
  if (!need(addr) || !need(count) || !need(value) || !at_end()) {
    return;
  }
  if (!fits(value, 1)) {
    refuse("value too large for a byte");
    return;
  }
  if (!usable(addr, count, kWrite)) {
    return;
  }
  for (UNS32 i = 0; i < count; ++i) {
    if (stops_at(addr, i)) {
      return;
    }
    write(addr + i, 1, value);
  }
}

void checksum(UNS8) {
  UNS32 addr, count;
  if (!need(addr) || !need(count) || !at_end() || !usable(addr, count, kRead)) {
    return;
  }
  UNS32 crc = ~0u;
  for (UNS32 i = 0; i < count; ++i) {
    if (stops_at(addr, i)) {
      return;
    }
    crc = crc_of(crc, static_cast<UNS8>(read(addr + i, 1)));
  }
  say("CRC-32 ");
  put_range(addr, addr + count - 1);
  say(": ");
  put_hex(~crc, 8);
  put('\n');
}

}  // namespace monitor

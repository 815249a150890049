// l: S-records from the console, without echo, at the full line rate.
//
// The SCI holds one received byte: one not read within a frame time is
// lost. So a line is taken as it arrives: its first byte by GetSByte (a
// Ctrl-C there abandons the load, CR and LF between lines are skipped),
// the rest by GetString in silent mode, and a record is checked and stored
// in the frame time of the byte after it, long before the next one lands.
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

namespace {

constexpr UNS8 kCtrlC = 0x03;
constexpr UNS8 LF = 0x0A;
constexpr UNS8 CR = 0x0D;
constexpr UNS16 kHeaderMax = 40;

// Address bytes of record types S0 to S9; 0: no such type.
constexpr UNS8 kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

struct Progress {
  UNS16 records;       // lines taken, each counted as a record
  UNS16 data_records;  // well-formed S1, S2 and S3, for the count record
  UNS16 bad;
  UNS16 first_bad;     // record number, from 1
  const char* reason;  // of the first bad record
  UNS32 bytes;         // data bytes stored
  UNS32 low, high;     // lowest and highest address stored
  UNS32 entry;
};
Progress at;
UNS8 header[kHeaderMax + 1];

// The record in inbuf, its type digit first and then hexadecimal pairs
// (the S was taken before), checked and decoded in place: inbuf[1] is the
// byte count, address, data and checksum follow. Null when well formed.
const char* decode() {
  if (Wcount >= kLineMax) {
    return "line over 127 characters";
  }
  const UNS8 type = static_cast<UNS8>(inbuf[0] - '0');
  if (type > 9 || kAddressBytes[type] == 0) {
    return "unknown record type";
  }
  const UNS16 digits = Wcount - 1;
  if (digits % 2 != 0) {
    return "wrong length";
  }
  UNS8 sum = 0;
  for (UNS16 i = 0; i < digits / 2; ++i) {
    const UNS8 high = inbuf[1 + 2 * i];
    const UNS8 low = inbuf[2 + 2 * i];
    if (!hexvalue(high) || !hexvalue(low)) {
      return "not a hexadecimal digit";
    }
    inbuf[1 + i] = static_cast<UNS8>(tohex(high) << 4 | tohex(low));  // behind the pair just read
    sum = static_cast<UNS8>(sum + inbuf[1 + i]);
  }
  const UNS16 count = inbuf[1];
  if (digits == 0 || count + 1 != digits / 2 || count < kAddressBytes[type] + 1) {
    return "wrong length";
  }
  return sum == 0xFF ? nullptr : "bad checksum";
}

// Acts on a decoded record of `type`. Null when it is good.
const char* apply(UNS8 type) {
  const UNS8 address_bytes = kAddressBytes[type];
  UNS32 addr = 0;
  for (UNS8 i = 0; i < address_bytes; ++i) {
    addr = addr << 8 | inbuf[2 + i];
  }
  const UNS8* data = &inbuf[2 + address_bytes];
  const UNS8 n = static_cast<UNS8>(inbuf[1] - address_bytes - 1);
  if (type == 0) {
    for (UNS8 i = 0; i < n && i < kHeaderMax; ++i) {
      header[i] = data[i] >= 0x20 && data[i] < 0x7F ? data[i] : '.';
      header[i + 1] = 0;
    }
    return nullptr;
  }
  if (type <= 3) {
    ++at.data_records;
    if (n == 0) {
      return nullptr;
    }
    const char* why = problem(addr, n, kLoad);
    if (why != nullptr) {
      return why;
    }
    UNS8* to = reinterpret_cast<UNS8*>(addr);  // free SRAM only: plain memory
    for (UNS8 i = 0; i < n; ++i) {
      to[i] = data[i];
    }
    at.bytes += n;
    if (addr < at.low) {
      at.low = addr;
    }
    if (addr + n - 1 > at.high) {
      at.high = addr + n - 1;
    }
    return nullptr;
  }
  if (n != 0) {
    return "wrong length";
  }
  if (type <= 6) {
    return addr == at.data_records ? nullptr : "count record does not match the data records";
  }
  at.entry = addr;
  return nullptr;
}

void report() {
  if (header[0] != 0) {
    say("header ");
    puts(header);
    putch('\n');
  }
  if (at.bad != 0) {
    say("load failed: ");
    puti(at.bad);
    say(" bad of ");
    puti(at.records);
    say(" records, first #");
    puti(at.first_bad);
    say(": ");
    say(at.reason);
    say("; no entry\n");
    return;
  }
  say("loaded ");
  puti(at.records);
  say(" records, ");
  puti(at.bytes);
  say(" bytes");
  if (at.bytes != 0) {
    say(", ");
    put_range(at.low, at.high);
  }
  say(", entry ");
  puth(at.entry, 8);
  putch('\n');
  entry = at.entry;
  entry_set = 1;
}

}  // namespace

void load(UNS8) {
  if (!at_end()) {
    return;
  }
  say("send S-records; Ctrl-C at the start of a line abandons\n");
  entry_set = 0;  // whatever ran before may be overwritten now
  at = Progress{};
  at.low = ~0u;
  header[0] = 0;
  echo = 0;
  for (;;) {
    const UNS8 first = GetSByte();
    if (first == CR || first == LF) {
      continue;
    }
    if (first == kCtrlC) {
      echo = 1;
      say("load abandoned after ");
      puti(at.records);
      say(" records, no end record; no entry\n");
      return;
    }
    GetString();
    ++at.records;
    const bool record = first == 'S' || first == 's';
    const char* why = record ? decode() : "not an S-record";
    if (why == nullptr) {
      why = apply(static_cast<UNS8>(inbuf[0] - '0'));
    }
    if (why != nullptr && at.bad++ == 0) {
      at.first_bad = at.records;
      at.reason = why;
    }
    // An end record ends the load even when it is broken: nothing follows.
    if (record && inbuf[0] >= '7' && inbuf[0] <= '9') {
      break;
    }
  }
  echo = 1;
  report();
}

}  // namespace monitor

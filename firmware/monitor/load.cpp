// l: S-records from the console, without echo, at the full line rate.
//
// A record is decoded as its digits arrive, into a buffer that holds the
// longest one the format allows (a byte count of 255), so its line needs
// no room of its own; it is checked and stored at its line end, while the
// console buffers what comes next. The load ends at an end record, at
// Ctrl-C, or after a second of silence once a record came (a file without
// end record: no entry then).
#include "monitor.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

namespace {

constexpr UNS16 kHeaderMax = 40;
constexpr UNS16 kRecordMax = 1 + 255;  // the byte count and the bytes it counts
constexpr UNS32 kPatience = kTicksPerSecond;
constexpr UNS32 kCopyService = 64;  // bytes stored between console services

// Address bytes of record types S0 to S9; 0: no such type.
constexpr UNS8 kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
constexpr UNS8 kNoType = 0xFF;

struct Progress {
  UNS32 records;       // lines taken, each counted as a record
  UNS32 data_records;  // well-formed S1, S2 and S3, for the count record
  UNS32 bad;
  UNS32 first_bad;     // record number, from 1
  const char* reason;  // of the first bad record
  UNS32 bytes;         // data bytes stored
  UNS32 low, high;     // lowest and highest address stored
  UNS32 entry;
};
Progress at;
UNS8 header[kHeaderMax + 1];
UNS8 record[kRecordMax];  // the byte count, address, data and checksum
UNS8 type;                // of the record in `record`, or kNoType

enum End : UNS8 { kEndRecord, kSilent, kAbandoned };

// decode, apply and report stay out of line: inlined, the compiler copies
// them into each path of the load loop.

// The rest of a line whose first byte was `first`, decoded into `record`
// as it arrives. Null when the record is well formed; `ended` is the byte
// that ended the line (a line end, kLost, kCtrlC or kSilence).
[[gnu::noinline]] const char* decode(UNS8 first, UNS16& ended) {
  const char* why = first == 'S' || first == 's' ? nullptr : "not an S-record";
  type = kNoType;
  UNS16 digits = 0;
  UNS8 sum = 0;
  for (;;) {
    const UNS16 c = get(kPatience);
    if (c == CR || c == LF || c == kLost || c == kCtrlC || c == kSilence) {
      ended = c;
      break;
    }
    if (why != nullptr) {
      continue;  // the rest of a bad line is read and dropped
    }
    const UNS8 b = static_cast<UNS8>(c);
    if (type == kNoType) {
      type = static_cast<UNS8>(b - '0');
      if (type > 9 || kAddressBytes[type] == 0) {
        why = "unknown record type";
      }
    } else if (!hexvalue(b)) {
      why = "not a hexadecimal digit";
    } else if (digits / 2 == kRecordMax) {
      why = "wrong length";  // longer than any byte count can say
    } else {
      UNS8& to = record[digits / 2];
      to = static_cast<UNS8>(to << 4 | tohex(b));
      if (++digits % 2 == 0) {
        sum = static_cast<UNS8>(sum + to);
      }
    }
  }
  if (why != nullptr) {
    return why;
  }
  if (ended == kLost) {
    return "input lost";
  }
  if (type == kNoType) {
    return "unknown record type";
  }
  const UNS16 count = record[0];
  if (digits == 0 || digits % 2 != 0 || count + 1 != digits / 2 || count < kAddressBytes[type] + 1) {
    return "wrong length";
  }
  return sum == 0xFF ? nullptr : "bad checksum";
}

// Acts on the decoded record. Null when it is good.
[[gnu::noinline]] const char* apply() {
  const UNS8 address_bytes = kAddressBytes[type];
  UNS32 addr = 0;
  for (UNS8 i = 0; i < address_bytes; ++i) {
    addr = addr << 8 | record[1 + i];
  }
  const UNS8* data = &record[1 + address_bytes];
  const UNS8 n = static_cast<UNS8>(record[0] - address_bytes - 1);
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
      if (i % kCopyService == 0) {
        service();
      }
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

[[gnu::noinline]] void report(End how) {
  if (header[0] != 0) {
    say("header ");
    say(reinterpret_cast<const char*>(header));
    put('\n');
  }
  if (how == kAbandoned) {
    say("load abandoned after ");
    put_count(at.records, "record");
  } else if (at.bad != 0) {
    say("load failed: ");
    put_dec(at.bad);
    say(" bad of ");
    put_count(at.records, "record");
  } else {
    say("loaded ");
    put_count(at.records, "record");
    say(", ");
    put_count(at.bytes, "byte");
    if (at.bytes != 0) {
      say(", ");
      put_range(at.low, at.high);
    }
  }
  if (at.bad != 0) {
    if (how == kAbandoned) {
      say(", ");
      put_dec(at.bad);
      say(" bad");
    }
    say(", first #");
    put_dec(at.first_bad);
    say(": ");
    say(at.reason);
  }
  if (how == kSilent) {
    say("; no end record");
  }
  if (how != kEndRecord || at.bad != 0) {
    say("; no entry\n");
    return;
  }
  say(", entry ");
  put_hex(at.entry, 8);
  put('\n');
  entry = at.entry;
  entry_set = 1;
}

// Takes lines up to the end of the load.
End take_lines() {
  for (;;) {
    // Silence ends a load once a record came; before, the sender may not
    // have started yet.
    const UNS16 first = get(at.records != 0 ? kPatience : 0);
    if (first == kSilence) {
      return kSilent;
    }
    if (first == kCtrlC) {
      return kAbandoned;
    }
    if (first == CR || first == LF) {
      continue;
    }
    UNS16 ended = LF;
    type = kNoType;
    const char* why = first == kLost ? "input lost" : decode(static_cast<UNS8>(first), ended);
    if (ended == kCtrlC) {
      return kAbandoned;  // the line it cut is not judged
    }
    ++at.records;
    if (why == nullptr) {
      why = apply();
    }
    if (why != nullptr && at.bad++ == 0) {
      at.first_bad = at.records;
      at.reason = why;
    }
    if (ended == kSilence) {
      return kSilent;
    }
    // An end record ends the load even when it is broken: nothing follows.
    if (type >= 7 && type <= 9) {
      return kEndRecord;
    }
  }
}

}  // namespace

void load(UNS8) {
  if (!at_end()) {
    return;
  }
  say("send S-records; Ctrl-C abandons\n");
  entry_set = 0;  // whatever ran before may be overwritten now
  program_stopped = 0;
  at = Progress{};
  at.low = ~0u;
  header[0] = 0;
  report(take_lines());
}

}  // namespace monitor

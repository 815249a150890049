// The gdb link on SCI2: the remote serial protocol's framing. Packets are
// "$payload#cc" with a modulo-256 checksum, answered '+' (taken) or '-'
// (send again, never acted on); '}' escapes a byte as itself ^ 0x20.
//
// At the prompt the wait looks at SCI2 once a pass, after its own services
// (a pass of the same accesses each time, which an emulator sees as idle); a packet's '$' makes
// the link take the rest at once, every byte polled while SCI1 keeps being
// served into its own buffer and the watchdog with it. Silence of a second
// inside a packet or before an acknowledgement (a cable pulled, a gdb gone)
// ends the exchange, so the prompt never waits on the link.
#include "io.hpp"
#include "monitor.hpp"
#include "regs.hpp"
#include "remote.hpp"
#include "serial.hpp"

namespace monitor::link {

UNS8 packet[kPacketMax + 1];
UNS16 length;
BOOL gdb_break;

namespace {

constexpr UNS32 kStatus = regs::SCI2 + regs::SCxSR;
constexpr UNS32 kData = regs::SCI2 + regs::SCxDR;
constexpr UNS32 kBaud = regs::SCI2 + regs::SCCxR0;
constexpr UNS32 kControl = regs::SCI2 + regs::SCCxR1;
constexpr UNS16 kNothing = 0x100;  // poll: no byte came
constexpr UNS16 kSilence = 0x101;  // take: none within the patience
constexpr UNS32 kPatience = kTicksPerSecond;
constexpr UNS8 kSends = 4;         // a reply goes out at most this often
constexpr UNS8 kNoiseMax = 16;     // other bytes where an acknowledgement is due

// The standard bit rates, fastest first. The SCI divides the system clock
// by 32 x SCxBR (13 bits); the link takes the first rate it reaches within
// 2 %, as both ends of a line may each be that far off.
const UNS32 kRates[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200};
constexpr UNS32 kMaxDivisor = 0x1FFF;

UNS8 sum;           // of the reply's payload bytes so far
BOOL started;       // the '$' of the next packet came where an ack was due

// One look at SCI2: a byte, or kNothing. The status read that saw RDRF is
// followed at once by the data read that clears it.
UNS16 poll() {
  if ((io::read16(kStatus) & regs::SCxSR_RDRF) == 0) {
    return kNothing;
  }
  return static_cast<UNS8>(io::read16(kData));
}

// The next byte within the patience, or kSilence; the timebase is read
// every 64 passes, so an idle wait repeats exactly.
UNS16 take() {
  UNS32 since = 0;
  for (UNS32 passes = 0;; ++passes) {
    service();
    const UNS16 c = poll();
    if (c != kNothing) {
      return c;
    }
    if (passes % 64 == 0) {
      const UNS32 now = timebase();
      if (passes == 0) {
        since = now;
      } else if (now - since >= kPatience) {
        return kSilence;
      }
    }
  }
}

void send(UNS8 c) {
  // Only SCI1 and the watchdog between the status read that saw TDRE and
  // the data write, which clears it.
  while ((io::read16(kStatus) & regs::SCxSR_TDRE) == 0) {
    service();
  }
  io::write16(kData, c);
}

UNS8 digit_of(UNS8 c) {
  if (c >= '0' && c <= '9') return static_cast<UNS8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UNS8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UNS8>(c - 'A' + 10);
  return 0xFF;
}

// The rest of a packet after its '$': true when it came whole with a
// good checksum ('+' sent), false when it was refused ('-') or cut off.
bool receive() {
  length = 0;
  UNS8 got = 0;
  bool escaped = false;
  for (;;) {
    const UNS16 c = take();
    if (c == kSilence) {
      return false;  // cut off: nothing to answer
    }
    if (c == '$') {
      length = 0;  // a new start: what came before was noise
      got = 0;
      escaped = false;
      continue;
    }
    if (c == '#') {
      break;
    }
    got = static_cast<UNS8>(got + c);
    if (!escaped && c == '}') {
      escaped = true;
      continue;
    }
    if (length == kPacketMax) {
      send('-');  // too long for the buffer: the rest is noise
      return false;
    }
    packet[length++] = static_cast<UNS8>(escaped ? c ^ 0x20 : c);
    escaped = false;
  }
  UNS8 expected = 0;
  for (UNS8 i = 0; i < 2; ++i) {
    const UNS16 c = take();
    if (c == kSilence) {
      return false;
    }
    const UNS8 d = digit_of(static_cast<UNS8>(c));
    expected = static_cast<UNS8>(expected << 4 | (d & 0xF));
    if (d == 0xFF) {
      got = static_cast<UNS8>(~expected);  // never matches
    }
  }
  packet[length] = 0;
  send(got == expected ? '+' : '-');
  return got == expected;
}

Body body;
const char* text;

void say_text() {
  for (const char* p = text; *p != 0; ++p) {
    out(static_cast<UNS8>(*p));
  }
}

// After a reply: '+', or '-' to send it again; the '$' of gdb's next
// packet counts as the '+' that went missing.
enum Ack : UNS8 { kTaken, kAgain };
Ack acknowledgement() {
  for (UNS8 noise = 0; noise < kNoiseMax; ++noise) {
    const UNS16 c = take();
    if (c == '+' || c == kSilence) {
      return kTaken;
    }
    if (c == '-') {
      return kAgain;
    }
    if (c == '$') {
      started = 1;
      return kTaken;
    }
  }
  return kTaken;
}

}  // namespace

void out(UNS8 c) {
  sum = static_cast<UNS8>(sum + c);
  if (c == '#' || c == '$' || c == '}' || c == '*') {
    send('}');
    sum = static_cast<UNS8>(sum + '}' + (c ^ 0x20) - c);
    c = static_cast<UNS8>(c ^ 0x20);
  }
  send(c);
}

void out_hex(UNS32 value, UNS8 digits) {
  while (digits != 0) {
    const UNS8 nibble = (value >> (4 * --digits)) & 0xF;
    out(static_cast<UNS8>(nibble < 10 ? '0' + nibble : 'a' - 10 + nibble));
  }
}

void reply(Body what) {
  body = what;
  for (UNS8 i = 0; i < kSends; ++i) {
    send('$');
    sum = 0;
    body();
    const UNS8 total = sum;
    send('#');
    send(static_cast<UNS8>("0123456789abcdef"[total >> 4]));
    send(static_cast<UNS8>("0123456789abcdef"[total & 0xF]));
    if (acknowledgement() == kTaken) {
      return;
    }
  }
}

void reply_text(const char* t) {
  text = t;
  reply(say_text);
}

}  // namespace monitor::link

namespace monitor {

using namespace link;

void open_link() {
  const UNS32 hz = system_hz();
  for (const UNS32 rate : kRates) {
    const UNS32 divisor = (hz + 16 * rate) / (32 * rate);
    if (divisor == 0 || divisor > kMaxDivisor) {
      continue;
    }
    const UNS32 actual = hz / (32 * divisor);
    const UNS32 off = actual > rate ? actual - rate : rate - actual;
    if (off * 50 <= rate) {
      io::write16(kBaud, regs::SCCxR0_SCxBR(static_cast<UNS16>(divisor)));
      break;
    }
  }
  // Its receive request stops a running program for gdb's Ctrl-C; SCI1's
  // arming sets the level both channels request on.
  io::write16(kControl, regs::SCCxR1_TE | regs::SCCxR1_RE | regs::SCCxR1_RIE);
}

void serve_link() {
  UNS16 c = '$';
  if (started) {
    started = 0;  // stored only then: an idle pass writes no memory
  } else {
    c = poll();
  }
  if (c == '$') {
    if (receive()) {
      serve();
    }
  } else if (c == kInterrupt) {
    interrupted();
  }
  // '+', '-' and noise outside a packet: nothing to do.
}

bool link_break() {
  gdb_break = poll() == kInterrupt;
  return gdb_break;
}

}  // namespace monitor

// The monitor's console on SCI1. The SCI holds one received byte, and one
// not read within a frame time is lost; the monitor sends about as much as
// it receives (the echo, then its replies), so pasted input would overrun
// it while it waits for the transmitter. Every wait, for a byte or for the
// transmitter, therefore takes what has arrived into a buffer first.
//
// In that buffer a 0 byte marks where input was lost (received NULs are
// dropped, as no line or record holds one). Ctrl-C does not queue: it
// drops the input before it and raises a flag that the next read, or a
// long operation, takes.
#include "io.hpp"
#include "monitor.hpp"
#include "regs.hpp"
#include "serial.hpp"

namespace monitor {

UNS16 last_put;

namespace {

constexpr UNS32 kStatus = regs::SCI1 + regs::SCxSR;
constexpr UNS32 kData = regs::SCI1 + regs::SCxDR;

// Pasted input waits here while the replies run behind it, so a paste of
// up to this many bytes never overflows, however long its replies. Small,
// as the start-up zeroes it before the first watchdog service (monitor-ram
// boots on its loader's watchdog); a power of two, so that the
// free-running indices wrap with it.
constexpr UNS16 kPendingSize = 512;
static_assert((kPendingSize & (kPendingSize - 1)) == 0 && 65536 % kPendingSize == 0);

UNS8 pending[kPendingSize];
UNS16 taken, stored;  // free running: stored - taken bytes wait
BOOL dropping;        // input lost: the rest of its line is dropped
BOOL interrupted;     // Ctrl-C came and nobody has taken it yet

UNS16 waiting() { return static_cast<UNS16>(stored - taken); }
// Bytes fill all slots but one, which stays for the mark of a loss: a full
// buffer ends with a mark.
bool full() { return waiting() >= kPendingSize - 1; }

void lose() {
  if (!dropping && waiting() != kPendingSize) {
    pending[stored++ % kPendingSize] = kLost;
  }
  dropping = 1;
}

void keep(UNS8 c) {
  if (c == kCtrlC) {
    taken = stored;
    dropping = 0;
    interrupted = 1;
  } else if (dropping) {
    dropping = c != CR && c != LF;  // the mark stands for this line end
  } else if (full()) {
    lose();
  } else if (c != 0) {
    pending[stored++ % kPendingSize] = c;
  }
}

// One polling pass: the watchdog served, then the status read, and a byte
// that came taken at once (nothing may come between the status read and
// the data read that clears RDRF). Returns the status read.
UNS16 pass() {
  serial::ClearWatchdog();
  const UNS16 status = io::read16(kStatus);
  if ((status & regs::SCxSR_RDRF) != 0) {
    keep(static_cast<UNS8>(io::read16(kData)));
    if ((status & regs::SCxSR_OR) != 0) {
      lose();  // while no one polled (a loaded program ran)
    }
  }
  return status;
}

}  // namespace

UNS32 timebase() {
  UNS32 value;
  asm volatile("mftb %0" : "=r"(value));
  return value;
}

void service() { pass(); }

namespace {

// A program's console call: with the program's interrupts on, the receive
// interrupt alone reads SCI1 and the call only looks at the buffer; with
// them off it polls. Either way the interrupt is held off meanwhile.
// Returns the next byte, or kSilence when none waits.
UNS16 program_poll(bool take) {
  UNS32 msr;
  asm volatile("mfmsr %0\n\tmtspr %1, %0" : "=&r"(msr) : "i"(SPR_EID) : "memory");
  if ((msr & MSR_EE) != 0) {
    serial::ClearWatchdog();
  } else {
    pass();
    if (interrupted) {
      stop_in_call();  // and on `g` goes on here, the Ctrl-C taken
    }
  }
  UNS16 c = kSilence;
  if (take_interrupt()) {
    c = kCtrlC;  // monitor-ram, which stops no program: it gets the byte
  } else if (waiting() != 0) {
    c = take ? pending[taken++ % kPendingSize] : 0;
  }
  asm volatile("mtmsr %0" ::"r"(msr) : "memory");
  return c;
}

}  // namespace

UNS8 program_get_byte() {
  for (;;) {
    const UNS16 c = program_poll(true);
    if (c != kSilence && c != kLost) {
      return static_cast<UNS8>(c);
    }
  }
}

UNS8 program_kbhit() { return program_poll(false) == kSilence ? 1 : 0; }

bool input_waiting() { return waiting() != 0; }

bool take_interrupt() {
  const bool was = interrupted != 0;
  interrupted = 0;
  return was;
}

namespace {

UNS16 wait(UNS32 patience, bool link) {
  // Silence is timed only while no frame is on the line (RAF clear), so a
  // wait for a byte that is on its way repeats exactly, and an idle wait
  // costs an emulator nothing; the timebase is read every 64 passes.
  UNS32 quiet_since = 0;
  UNS32 quiet_passes = 0;
  for (;;) {
    const UNS16 status = pass();
    if (take_interrupt()) {
      return kCtrlC;
    }
    if (waiting() != 0) {
      return pending[taken++ % kPendingSize];
    }
    if (link) {
      serve_link();
    }
    if (patience == 0 || (status & regs::SCxSR_RAF) != 0) {
      quiet_passes = 0;
    } else if (quiet_passes++ % 64 == 0) {
      const UNS32 now = timebase();
      if (quiet_passes == 1) {
        quiet_since = now;
      } else if (now - quiet_since >= patience) {
        return kSilence;
      }
    }
  }
}

}  // namespace

UNS16 get(UNS32 patience) { return wait(patience, false); }
UNS16 get_key() { return wait(0, true); }

void put(UNS8 c) {
  if (c == '\n') {
    put('\r');
  }
  // Only a pass that took no byte may be followed by the data write: TDRE
  // clears on "status read with TDRE set, then data write".
  while ((pass() & (regs::SCxSR_TDRE | regs::SCxSR_RDRF)) != regs::SCxSR_TDRE) {
  }
  io::write16(kData, c);
  last_put = c;
}

bool at_line_start() { return static_cast<UNS8>(last_put) == '\n'; }

void say(const char* text) {
  while (*text != 0) {
    put(static_cast<UNS8>(*text++));
  }
}

void put_hex(UNS32 value, UNS8 digits) {
  while (digits != 0) {
    const UNS8 nibble = (value >> (4 * --digits)) & 0xF;
    put(static_cast<UNS8>(nibble < 10 ? '0' + nibble : 'A' - 10 + nibble));
  }
}

void put_dec(UNS32 value) {
  UNS8 text[11];  // every UNS32: ten digits and the terminator
  serial::itoa(value, text);
  say(reinterpret_cast<const char*>(text));
}

void put_count(UNS32 n, const char* noun) {
  put_dec(n);
  put(' ');
  say(noun);
  if (n != 1) {
    put('s');
  }
}

void put_range(UNS32 first, UNS32 last) {
  put_hex(first, 8);
  put('-');
  put_hex(last, 8);
}

}  // namespace monitor

// irq-echo: SCI1 received by interrupt into a ring buffer, a decrementer
// tick that counts seconds, and a main loop that echoes each line in upper
// case after the uptime. Transmission stays polled (module serial); the
// receiver never waits for the main loop, so input at the full line rate
// is kept while a line goes out.
#include "hello.hpp"
#include "io.hpp"
#include "regs.hpp"
#include "serial.hpp"

// The handlers' and the main loop's shared state, named for a debugger and
// the tests.
namespace irq_echo {

// Received bytes: written by the handler at `rx_head`, taken by the main
// loop at `rx_tail`. 256 places, so the 8-bit indices wrap by themselves.
UNS8 rx_ring[256];
volatile UNS8 rx_head;
volatile UNS8 rx_tail;
volatile UNS32 rx_lost;  // bytes dropped: ring full, or an overrun at the SCI

volatile UNS32 ticks;
volatile UNS32 seconds;

}  // namespace irq_echo

using namespace irq_echo;

namespace {

// One interrupt level for both SCI channels, carried by the UIMB to LVL1.
constexpr unsigned kSciLevel = 1;

// The timebase, and with it the decrementer, counts at the oscillator / 4:
// 1 MHz on this board's 4 MHz oscillator. A tick every 10 ms.
constexpr UNS32 kTicksPerSecond = 100;
constexpr UNS32 kDecPerTick = 1000000 / kTicksPerSecond;

constexpr UNS16 kLineMax = 80;
UNS8 line[kLineMax + 1];

const UNS8 banner[] = "\n irq-echo\n";

UNS32 read_dec() {
  UNS32 value;
  asm volatile("mfspr %0, %1" : "=r"(value) : "i"(SPR_DEC));
  return value;
}

void write_dec(UNS32 value) { asm volatile("mtspr %0, %1" : : "i"(SPR_DEC), "r"(value)); }

// Any value written to EIE sets MSR[EE] (and RI).
void enable_interrupts() { asm volatile("mtspr %0, %1" : : "i"(SPR_EIE), "r"(0) : "memory"); }

// The wait reads SCI1's status each pass: the emulator's idle skipping
// recognises a wait by its register reads, and a status read clears
// nothing (the handler's own read comes before its data read).
UNS8 take() {
  while (rx_head == rx_tail) {
    io::read16(regs::SCI1 + regs::SCxSR);
  }
  const UNS8 c = rx_ring[rx_tail];
  rx_tail = static_cast<UNS8>(rx_tail + 1);
  return c;
}

UNS8 upper(UNS8 c) { return (c >= 'a' && c <= 'z') ? static_cast<UNS8>(c - ('a' - 'A')) : c; }

void echo_line(UNS16 length) {
  line[length] = 0;
  serial::putch('[');
  serial::puti(seconds);
  serial::puts(reinterpret_cast<const UNS8*>(" s] "));
  serial::puts(line);
  serial::putch('\n');
}

}  // namespace

extern "C" {

// SCI1's receiver: one byte per entry; while RDRF stays set the level
// stays up and the core comes back. RDRF and OR clear on the status read
// that saw them followed by the data read.
void external_interrupt() {
  if (regs::SIVEC_CODE_OF(io::read32(regs::SIVEC)) != regs::SIVEC_CODE_LVL(kSciLevel)) {
    return;
  }
  const UNS16 status = io::read16(regs::SCI1 + regs::SCxSR);
  if ((status & (regs::SCxSR_RDRF | regs::SCxSR_OR)) == 0) {
    return;
  }
  const UNS8 c = static_cast<UNS8>(io::read16(regs::SCI1 + regs::SCxDR));
  if ((status & regs::SCxSR_OR) != 0) {
    rx_lost = rx_lost + 1;
  }
  const UNS8 next = static_cast<UNS8>(rx_head + 1);
  if (next == rx_tail) {
    rx_lost = rx_lost + 1;
    return;
  }
  rx_ring[rx_head] = c;
  rx_head = next;
}

// The next tick counts from this one's due time, not from the entry, so
// that the entry's latency does not add up: DEC has run on past 0 by then.
void decrementer_interrupt() {
  write_dec(read_dec() + kDecPerTick);
  const UNS32 t = ticks + 1;
  if (t == kTicksPerSecond) {
    ticks = 0;
    seconds = seconds + 1;
  } else {
    ticks = t;
  }
}

int main() {
  serial::InitCom(0);
  serial::ioport = 0;
  io::write16(regs::SCI1 + regs::SCCxR1, regs::SCCxR1_TE | regs::SCCxR1_RE | regs::SCCxR1_RIE);
  io::write16(regs::QDSCI_IL, regs::QDSCI_IL_ILDSCI(kSciLevel));
  io::write32(regs::SIMASK, regs::SIMASK_LVL(kSciLevel));
  write_dec(kDecPerTick - 1);
  enable_interrupts();
  serial::puts(banner);
  UNS16 length = 0;
  UNS8 before = 0;
  for (;;) {
    const UNS8 c = take();
    if (c == '\n' && before == '\r') {
      // CR LF ends one line, not two.
    } else if (c == '\r' || c == '\n') {
      echo_line(length);
      length = 0;
    } else if (length < kLineMax) {
      line[length++] = upper(c);
    }
    before = c;
  }
}

}  // extern "C"

// The interrupt-driven example for monitor-flash: load it with `l`, run it
// with `g`. Through the call table's InstallInterruptHandler a decrementer
// tick counts the uptime and SCI1's receive interrupt takes the keys; the
// main loop shows each key with the uptime, and q returns the number of
// keys shown, which the monitor prints.
#include "calls.hpp"
#include "io.hpp"
#include "regs.hpp"

namespace {

// The timebase, and with it the decrementer, counts the oscillator / 4:
// 1 MHz on the board's 4 MHz oscillator. A tick every 10 ms.
constexpr UNS32 kTicksPerSecond = 100;
constexpr UNS32 kDecPerTick = 1000000 / kTicksPerSecond;
constexpr UNS8 kQuitKey = 'q';

const UNS8 kBanner[] = "example-irq: each key with the uptime, q returns\n";
const UNS8 kNoInterrupts[] = "example-irq: this monitor forwards no interrupts (monitor-flash does)\n";

// Shared by the handler and the main loop. No load writes bss and there is
// no start-up: app_main sets each before the handler can run.
const MonitorCalls* calls;
volatile UNS32 ticks;
// Keys: written by the handler at key_head, taken by the main loop at
// key_tail. Free-running indices; 16 places divide their 256 values.
UNS8 keys[16];
volatile UNS8 key_head;
volatile UNS8 key_tail;

UNS32 read_dec() {
  UNS32 value;
  asm volatile("mfspr %0, %1" : "=r"(value) : "i"(SPR_DEC));
  return value;
}

void write_dec(UNS32 value) { asm volatile("mtspr %0, %1" : : "i"(SPR_DEC), "r"(value)); }

void on_interrupt(UNS32 vector) {
  if (vector == kDecrementerVector) {
    // From this tick's due time, not from the entry: DEC has run on past 0
    // by now, and the entry's latency does not add up. More than a tick
    // late (the monitor held the program stopped) it starts afresh: only
    // a change of DEC's sign raises the next interrupt.
    const UNS32 next = read_dec() + kDecPerTick;
    write_dec(static_cast<SINT32>(next) > 0 ? next : kDecPerTick);
    ticks = ticks + 1;
    return;
  }
  while (calls->kbhit() == 0) {
    const UNS8 c = calls->GetSByte();
    if (static_cast<UNS8>(key_head - key_tail) < sizeof keys) {  // else dropped: the loop is far behind
      keys[key_head % sizeof keys] = c;
      key_head = static_cast<UNS8>(key_head + 1);
    }
  }
}

// The wait reads SC1SR once a pass, which clears nothing (the monitor's
// status read comes again before its data read), so that the emulator's
// idle skipping recognises the wait.
UNS8 next_key() {
  while (key_head == key_tail) {
    io::read16(regs::SCI1 + regs::SCxSR);
    calls->ClearWatchdog();
  }
  const UNS8 c = keys[key_tail % sizeof keys];
  key_tail = static_cast<UNS8>(key_tail + 1);
  return c;
}

// "[12.34 s] a", a control key as 0x1B.
void show(UNS8 key) {
  const UNS32 t = ticks;
  const UNS32 hundredths = t % kTicksPerSecond;
  calls->putch('[');
  calls->puti(t / kTicksPerSecond);
  calls->putch('.');
  calls->putch(static_cast<UNS8>('0' + hundredths / 10));
  calls->putch(static_cast<UNS8>('0' + hundredths % 10));
  calls->puts(reinterpret_cast<const UNS8*>(" s] "));
  if (key >= ' ' && key < 0x7F) {
    calls->putch(key);
  } else {
    calls->puts(reinterpret_cast<const UNS8*>("0x"));
    calls->puth(key, 2);
  }
  calls->putch('\n');
}

}  // namespace

extern "C" [[gnu::section(".text.app_main")]] UNS32 app_main(const MonitorCalls* monitor) {
  if (monitor->version < kMonitorCallsVersion) {
    return ~0u;  // an older table lacks InstallInterruptHandler
  }
  calls = monitor;
  ticks = 0;
  key_head = 0;
  key_tail = 0;
  if (monitor->InstallInterruptHandler(on_interrupt) != 0) {
    monitor->puts(kNoInterrupts);
    return ~0u;
  }
  // Keys typed before the program started wait in the monitor's buffer,
  // where no interrupt will announce them: taken once as the handler takes
  // them, with interrupts held off as for it.
  asm volatile("mtspr %0, %1" : : "i"(SPR_EID), "r"(0) : "memory");
  on_interrupt(kExternalVector);
  asm volatile("mtspr %0, %1" : : "i"(SPR_EIE), "r"(0) : "memory");
  write_dec(kDecPerTick);
  monitor->puts(kBanner);
  UNS32 shown = 0;
  for (UNS8 c; (c = next_key()) != kQuitKey; ++shown) {
    show(c);
  }
  monitor->InstallInterruptHandler(nullptr);  // the monitor reloads the decrementer again
  return shown;
}

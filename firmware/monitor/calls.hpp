#pragma once
// The monitor's console functions for the programs it loads: `g` calls a
// program's entry as UNS32 entry(const MonitorCalls*), with the table's
// address in r3, and prints the value it returns. Include this header and
// link nothing of the monitor.
//
// A program runs on the monitor's stack and must leave r2 and r13 as the
// EABI says: they are the monitor's small-data bases, so build it with
// -G 0. It services the watchdog itself while it runs for long.
#include "types.hpp"

// Later versions only append entries: check for at least the version the
// program was built against (2: InstallInterruptHandler).
constexpr UNS32 kMonitorCallsVersion = 2;

// Called for the external interrupt (vector 0x500) and the decrementer
// (0x900) while the program runs with MSR[EE] set, as `g` starts it: on the
// monitor's stack, interrupts off, after the monitor took SCI1's received
// bytes (read them with GetSByte and kbhit; Ctrl-C never reaches it). When
// it returns the program goes on as it was. It reloads the decrementer
// itself; without a handler the monitor does, and an external request
// that nobody serves stops the program. A fault in the handler, or a
// Ctrl-C while it waits in GetSByte, stops the program where the interrupt
// found it.
using InterruptHandler = void (*)(UNS32 vector);
constexpr UNS32 kExternalVector = 0x500;
constexpr UNS32 kDecrementerVector = 0x900;

struct MonitorCalls {
  UNS32 version;                       // kMonitorCallsVersion
  UNS8 (*putchar)(UNS8 sbyte);         // one byte as it is; returns 0
  void (*putch)(UNS8 ch);              // LF goes out as CR LF
  void (*puts)(const UNS8* text);      // up to its 0 byte, no line end added
  UNS8 (*GetSByte)();                  // waits for a received byte
  UNS8 (*kbhit)();                     // 1: nothing received, 0: a byte waits
  void (*puth)(UNS32 num, int width);  // upper-case hex, zero-padded to width
  void (*puti)(UNS32 num);             // decimal
  void (*ClearWatchdog)();             // services the software watchdog
  // The handler until the next `g ADDR` (0: none); returns 0, or 1 where
  // the monitor does not own the vectors (monitor-ram) and forwards nothing.
  // Bytes typed before it was installed wait for GetSByte: no interrupt
  // announces them.
  UNS8 (*InstallInterruptHandler)(InterruptHandler handler);
};
static_assert(sizeof(MonitorCalls) == 10 * 4, "the layout is the interface");

// g, i and h: running a loaded program, the chip as the monitor sees it,
// and the command list.
#include "calls.hpp"
#include "frame.hpp"
#include "io.hpp"
#include "monitor.hpp"
#include "memmap.hpp"
#include "regs.hpp"
#include "serial.hpp"

using namespace serial;

namespace monitor {

UNS32 entry;
BOOL entry_set;
BOOL running;
Frame stopped_program;
BOOL program_stopped;
UNS32 caller_sp;

namespace {

const MonitorCalls kCalls = {
    kMonitorCallsVersion, program_putchar, program_putch,  program_puts,  program_get_byte,
    program_kbhit,        program_puth,    program_puti,   ClearWatchdog, install_handler,
};

UNS32 immr() {
  UNS32 value;
  asm volatile("mfspr %0, %1" : "=r"(value) : "i"(SPR_IMMR));
  return value;
}

void row(const char* name, UNS32 first, UNS32 end, const char* what) {
  say(name);
  put_range(first, end - 1);
  say(what);
  put('\n');
}

}  // namespace

UNS32 call_table() { return reinterpret_cast<UNS32>(&kCalls); }

void report_return(UNS32 result) {
  if (!at_line_start()) {
    put('\n');  // below the program's last output, or a half-typed line
  }
  say("returned ");
  put_hex(result, 8);
  put('\n');
  link_exited(result);
}

UNS32 system_hz() { return kOscHz * (regs::PLPRCR_MF_OF(io::read32(regs::PLPRCR)) + 1); }

void go(UNS8) {
  UNS32 addr = entry;
  const Arg given = next(addr);
  if (given == kBad || !at_end()) {
    return;
  }
  // The code may have changed since: let the stores complete before the
  // first fetch from it.
  asm volatile("sync\n\tisync" ::: "memory");
  if (given == kNone && program_stopped) {
    go_on();
  }
  if (given == kNone && !entry_set) {
    refuse("no program loaded: give an address");
    return;
  }
  if ((addr & 3) != 0) {
    refuse("program address not word-aligned");
    return;
  }
  if (!usable(addr, 4, kRun)) {
    return;
  }
  using Program = UNS32 (*)(const MonitorCalls*);
  install_handler(nullptr);  // a program started afresh has none yet
  plant();
  asm volatile("sync\n\tisync" ::: "memory");
  program_stopped = 0;
  running = 1;
  asm volatile("stw 1, %0" : "=m"(caller_sp));
  interrupts_for_program(true);
  const UNS32 result = reinterpret_cast<Program>(addr)(&kCalls);
  interrupts_for_program(false);
  running = 0;
  lift();
  report_return(result);
}

void info(UNS8) {
  if (!at_end()) {
    return;
  }
  say("IMMR      ");
  put_hex(immr(), 8);
  say("\nclock     ");
  put_dec(system_hz());
  say(" Hz\n");
  row("flash     ", memmap::FLASH_START, memmap::FLASH_END, " read only");
  row("registers ", memmap::REGS_START, memmap::REGS_END, "");
  row("SRAM      ", memmap::SRAM_START, memmap::SRAM_END, "");
  row("free      ", load_start(), load_end(), " for loaded programs");
  if (monitor_sram() != load_start()) {
    row("monitor   ", monitor_sram(), load_start(), " code");
  }
  row("monitor   ", load_end(), memmap::SRAM_END, " data, bss and stack");
  say(kVectorsLine);
  const UNS32 sypcr = io::read32(regs::SYPCR);
  say("SYPCR     ");
  put_hex(sypcr, 8);
  say((sypcr & regs::SYPCR_SWE) != 0 ? " watchdog on\n" : " watchdog off\n");
}

}  // namespace monitor

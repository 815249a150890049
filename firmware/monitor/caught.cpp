// monitor-flash's side of an exception: one line naming it, where it came
// and for a data fault the data address, then the prompt again. A loaded
// program's state is kept as the stopped program; a fault of the monitor's
// own access on a user's behalf leaves that record as it was.
#include "calls.hpp"
#include "frame.hpp"
#include "io.hpp"
#include "monitor.hpp"
#include "regs.hpp"

namespace monitor {

Frame trapped;  // written by catch.S
alignas(16) UNS8 spare_stack[SPARE_STACK_SIZE];

const char kVectorsLine[] = "vectors   00010000-00011FFF the monitor's: exceptions caught\n";

namespace {

constexpr UNS32 kMachineCheck = 0x200;
constexpr UNS32 kExternal = kExternalVector;
constexpr UNS32 kDecrementer = kDecrementerVector;
// The IMB level of SCI1's receive request: any of LVL0-LVL7 reaches the
// core. SCI2's, the gdb link's, comes at the same: one ILDSCI serves both
// channels.
constexpr UNS16 kConsoleLevel = 1;
constexpr UNS32 kAlignment = 0x600;
constexpr UNS32 kProgram = 0x700;
constexpr UNS32 kTrace = 0xD00;

struct Named {
  UNS16 vector;
  const char* name;
};

// The MPC5xx core's exceptions by slot. 0x300, 0x400, 0x1100 and 0x1200
// have no source on this core and are named by number (best understanding
// of the chip, as are the development-port names of 0x1E00 and 0x1F00).
const Named kNames[] = {
    {kMachineCheck, "machine check"},
    {0x500, "external interrupt"},
    {kAlignment, "alignment exception"},
    {0x800, "floating-point unavailable"},
    {0x900, "decrementer interrupt"},
    {0xC00, "system call"},
    {kTrace, "trace exception"},
    {0xE00, "floating-point assist"},
    {0x1000, "illegal instruction"},  // the software-emulation exception
    {0x1300, "instruction protection error"},
    {0x1400, "data protection error"},
    {0x1C00, "data breakpoint"},
    {0x1D00, "instruction breakpoint"},
    {0x1E00, "development port breakpoint"},
    {0x1F00, "development port interrupt"},
};

struct Cause {
  UNS32 bit;
  const char* name;
};
const Cause kProgramCauses[] = {
    {regs::SRR1_TRAP, "trap"},
    {regs::SRR1_PRIVILEGED, "privileged instruction"},
    {regs::SRR1_ILLEGAL, "illegal instruction"},
    {regs::SRR1_FP, "floating-point"},
};

void put_name(const Frame& f) {
  if (f.vector == kProgram && (f.msr & regs::SRR1_TRAP) != 0 && is_break(f.pc)) {
    say("breakpoint");
    return;
  }
  if (f.vector == kProgram) {
    say("program exception");
    for (const Cause& c : kProgramCauses) {
      if ((f.msr & c.bit) != 0) {
        say(" (");
        say(c.name);
        put(')');
        break;
      }
    }
    return;
  }
  for (const Named& n : kNames) {
    if (n.vector == f.vector) {
      say(n.name);
      return;
    }
  }
  say("exception ");
  put_hex(f.vector, 4);
}

// The address a load or store at f.pc used: DAR, which alignment and a
// data machine check set. A fetch from nothing has no instruction to read
// and no data address.
bool data_address(const Frame& f, UNS32& addr) {
  if (f.vector != kAlignment && (f.vector != kMachineCheck || problem(f.pc, 4, kRun) != nullptr)) {
    return false;
  }
  addr = f.dar;
  return true;
}

}  // namespace

namespace {

InterruptHandler program_handler;
BOOL in_handler;            // caught() called it, and it has not returned
Frame interrupted_program;  // meanwhile: the program as the interrupt found it

// Whether an external request is still up that nobody served: a source
// the program unmasked without installing a handler would enter the slot
// for ever. SCI1's receive request shares its level with SCI2's (one
// ILDSCI for both channels): a byte of SCI1's that came meanwhile is none
// such, the next entry takes it.
bool unserved_request(UNS32& pending) {
  pending = io::read32(regs::SIPEND) & io::read32(regs::SIMASK);
  return pending != 0 && (io::read16(regs::SCI1 + regs::SCxSR) & (regs::SCxSR_RDRF | regs::SCxSR_OR)) == 0;
}

// Bytes that came while the program was stopped wait in the monitor's
// buffer, where no receive interrupt will announce them: the program's
// handler has them first, as at an interrupt's entry, on this stack (the
// program keeps its own).
void announce_input() {
  if (program_handler == nullptr || !input_waiting()) {
    return;
  }
  running = 1;  // what stops the handler stops the program
  interrupted_program = stopped_program;
  in_handler = 1;
  program_handler(kExternal);
  in_handler = 0;
  running = 0;
}

// The code may have changed since it stopped (and the trap words went in):
// the stores complete before the first fetch from it.
[[noreturn]] void run_stopped(bool with_breaks) {
  if (with_breaks) {
    plant();
  }
  asm volatile("sync\n\tisync" ::: "memory");
  program_stopped = 0;
  running = 1;
  resume(stopped_program);
}

}  // namespace

void go_on() {
  prepare_start();
  announce_input();
  // At a breakpoint its own trap word would stop it at once: one
  // instruction first, then the trap words.
  if (stepping == kFullSpeed && is_break(stopped_program.pc)) {
    stepping = kStepOverBreak;
    stopped_program.msr |= MSR_SE;
  }
  run_stopped(stepping == kFullSpeed);
}

void arm_stop_key() {
  const UNS32 r1 = regs::SCI1 + regs::SCCxR1;
  io::write16(r1, static_cast<UNS16>(io::read16(r1) | regs::SCCxR1_RIE));
  io::write16(regs::QDSCI_IL, regs::QDSCI_IL_ILDSCI(kConsoleLevel));
  io::write32(regs::SIMASK, io::read32(regs::SIMASK) | regs::SIMASK_LVL(kConsoleLevel));
}


UNS8 install_handler(InterruptHandler handler) {
  program_handler = handler;
  return 0;
}

void interrupts_for_program(bool on) {
  if (on) {
    asm volatile("mtspr %0, %1" ::"i"(SPR_EIE), "r"(0) : "memory");
  } else {
    asm volatile("mtspr %0, %1" ::"i"(SPR_EID), "r"(0) : "memory");
  }
}

namespace {

// Why a running program stops at an interrupt's entry.
struct Stop {
  bool key = false;     // a Ctrl-C, or the gdb link's break
  UNS32 unserved = 0;   // the pending, unmasked sources nobody serves
};

// An interrupt while the program runs: the console's receive request takes
// what came, and only a Ctrl-C among it stops the program; then the
// program's handler has its turn. Without one, a decrementer that ran out
// is put back to its far end, and a request left up stops the program.
// Returns only when the program stops; else it goes on as it was.
Stop take_interrupt_entry(bool nested) {
  if (!nested && trapped.vector == kDecrementer && program_handler == nullptr) {
    asm volatile("mtdec %0" ::"r"(0x7FFFFFFF));
  }
  service();
  Stop stop;
  stop.key = take_interrupt() || link_break();
  if (stop.key || nested) {
    return stop;
  }
  if (program_handler != nullptr) {
    interrupted_program = trapped;
    in_handler = 1;
    program_handler(trapped.vector);
    in_handler = 0;
    resume(interrupted_program);
  }
  if (trapped.vector == kDecrementer || !unserved_request(stop.unserved)) {
    resume(trapped);
  }
  return stop;
}

// "stopped at 003FD000", "external interrupt at 003FD000, no handler,
// SIPEND 10000000", "machine check at 003FD004, data 00500010", ...
void put_stop_line(const Frame& named, const Stop& stop, bool in_the_handler) {
  if (!at_line_start()) {
    put('\n');
  }
  if (stop.key) {
    say("stopped");
  } else {
    put_name(named);
  }
  say(" at ");
  put_hex(named.pc, 8);
  UNS32 addr;
  if (stop.unserved != 0) {
    say(", no handler, SIPEND ");
    put_hex(stop.unserved, 8);
  } else if (data_address(named, addr)) {
    say(", data ");
    put_hex(addr, 8);
  }
  if (in_the_handler) {
    say(", in the interrupt handler");
  }
  put('\n');
}

}  // namespace

void caught() {
  const bool program = running != 0;
  // An exception while the program's handler ran (a fault in it, or a
  // Ctrl-C its console call took) abandons the handler, whose stack is the
  // monitor's: the program stops where the interrupt found it.
  const bool nested = in_handler != 0;
  in_handler = 0;
  const Frame& state = nested ? interrupted_program : trapped;
  const bool interrupt = trapped.vector == kExternal || trapped.vector == kDecrementer;
  Stop stop;
  if (program && (interrupt || nested)) {
    stop = take_interrupt_entry(nested);
  }
  if (program) {
    lift();
    stopped_program = state;
    program_stopped = 1;
    // The MSR bits (the upper half was the cause), without the trace bit
    // that s set.
    stopped_program.msr &= 0xFFFF & ~static_cast<UNS32>(MSR_SE);
    running = 0;
  }
  const UNS8 mode = trapped.vector == kTrace && !nested ? stepping : static_cast<UNS8>(kFullSpeed);
  stepping = kFullSpeed;
  if (mode == kStepOverBreak) {
    run_stopped(true);  // past the breakpoint, even onto another
  }
  link_stopped(program, stop.key);
  if (mode == kStep) {
    show_step();
    command_loop();
  }
  put_stop_line(stop.key ? state : trapped, stop, nested && !stop.key);
  command_loop();
}

}  // namespace monitor

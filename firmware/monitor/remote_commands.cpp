// The gdb link's commands: one handler per packet, on the monitor's own
// stopped-program state, breakpoint list and single step, so that gdb and
// the command line on SCI1 see and drive the same program.
//
// Registers are in the order gdb's powerpc:common layout (the default for
// a 32-bit big-endian PowerPC ELF) numbers them: r0-r31, f0-f31 (64 bits,
// reported unavailable: the monitor saves no floating-point state), pc
// (64), msr, cr, lr, ctr, xer, fpscr (70, unavailable).
//
// With no stopped program, gdb finds the loaded program at its entry
// (after a load, or else the free SRAM's start): r3 the call table, lr the
// monitor's return point; its first run gets the one of the monitor's two
// stacks that the monitor is not on then. Its return tells gdb W and the
// low byte of r3, and SCI1 what g prints.
#include "frame.hpp"
#include "io.hpp"
#include "monitor.hpp"
#include "regs.hpp"
#include "remote.hpp"

extern "C" UNS8 __SP_INIT[];

namespace monitor {

extern UNS8 spare_stack[SPARE_STACK_SIZE];
extern Frame trapped;

namespace link {

namespace {

// Stop signals as the remote protocol carries them: gdb's own numbers,
// which differ from Linux's for SIGBUS (7 would be SIGEMT).
constexpr UNS8 SIGINT = 2, SIGILL = 4, SIGTRAP = 5, SIGFPE = 8, SIGBUS = 10, SIGSEGV = 11;

struct Signal {
  UNS16 vector;
  UNS8 signal;
};
// By exception slot; a program exception by its cause below, anything else
// (trace, breakpoints, system call) SIGTRAP. A machine check is a bus error
// or a width fault on this chip: SIGBUS, as alignment. Floating point
// unavailable is an instruction the program may not use yet: SIGILL, as
// the emulator's own stub says it.
const Signal kSignals[] = {
    {0x200, SIGBUS},  {0x600, SIGBUS},   {0x800, SIGILL},   {0xE00, SIGFPE},
    {0x1000, SIGILL}, {0x1300, SIGSEGV}, {0x1400, SIGSEGV},
};
constexpr UNS32 kProgram = 0x700;

constexpr UNS8 kGprs = 32;
constexpr UNS8 kRegPc = 64;    // pc, msr, cr, lr, ctr, xer: the frame's words after r31
constexpr UNS8 kFrameRegs = 6;
constexpr UNS8 kRegFpscr = 70;
constexpr UNS16 kGDigits = 8 * (kGprs + 1 + kFrameRegs) + 16 * 32;  // 824
static_assert(__builtin_offsetof(Frame, pc) == 4 * kGprs && __builtin_offsetof(Frame, xer) == 4 * (kGprs + 5));

BOOL awaiting;    // gdb ran the program and waits for its stop
BOOL at_entry;    // the stopped program is the loaded one, not yet started
BOOL accessing;   // a memory access for gdb, whose fault is an error reply
UNS8 last_signal = SIGTRAP;
UNS8 exit_code;
UNS16 count;      // m: the bytes read into `packet`

UNS32* word(UNS8 n) { return &stopped_program.r[0] + (n < kGprs ? n : kGprs + n - kRegPc); }
bool framed(UNS32 n) { return n < kGprs || (n >= kRegPc && n < kRegPc + kFrameRegs); }

// ---- parsing the packet ----------------------------------------------------

UNS8 digit(UNS8 c) {
  if (c >= '0' && c <= '9') return static_cast<UNS8>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UNS8>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UNS8>(c - 'A' + 10);
  return 0xFF;
}

UNS16 at;  // parse index into `packet`

// One to eight hexadecimal digits at `at`.
bool number(UNS32& value) {
  value = 0;
  UNS8 digits = 0;
  while (at < length && digit(packet[at]) != 0xFF) {
    if (++digits > 8) {
      return false;
    }
    value = value << 4 | digit(packet[at++]);
  }
  return digits != 0;
}

bool expect(UNS8 c) { return at < length && packet[at++] == c; }

// Exactly eight digits at `from`: a register as gdb sends it.
bool word_at(UNS16 from, UNS32& value) {
  value = 0;
  for (UNS16 i = from; i < from + 8; ++i) {
    const UNS8 d = i < length ? digit(packet[i]) : 0xFF;
    if (d == 0xFF) {
      return false;
    }
    value = value << 4 | d;
  }
  return true;
}

// "ADDR,LEN" from `at` (after the command byte).
bool address_and_length(UNS32& addr, UNS32& len) { return number(addr) && expect(',') && number(len); }

// The flag is set before the first access and cleared after the last:
// the barrier keeps the compiler from moving or dropping its stores
// around the register layer's volatile accesses.
void access(bool on) {
  asm volatile("" ::: "memory");
  accessing = on;
  asm volatile("" ::: "memory");
}

void error_reply() { reply_text("E0e"); }  // EFAULT: refused or faulted
void bad_packet() { reply_text("E16"); }   // EINVAL: malformed
void ok_reply() { reply_text("OK"); }

// ---- the program gdb sees --------------------------------------------------

bool on_spare_stack() {
  UNS32 sp;
  asm("mr %0, 1" : "=r"(sp));
  return sp - reinterpret_cast<UNS32>(spare_stack) - 1 < SPARE_STACK_SIZE;
}

// A program that gdb starts runs on the stack the monitor is not using:
// the monitor that starts it is gone once it runs. A frame's worth below
// the top holds its back chain and its return address.
UNS32 program_stack() {
  const UNS32 top = on_spare_stack() ? reinterpret_cast<UNS32>(__SP_INIT)
                                     : reinterpret_cast<UNS32>(spare_stack) + SPARE_STACK_SIZE;
  return top - 16;
}

void ensure_program() {
  if (program_stopped) {
    return;
  }
  Frame& f = stopped_program;
  for (UNS32* w = &f.r[0]; w <= &f.dar; ++w) {
    *w = 0;
  }
  asm("mr %0, 2\n\tmr %1, 13" : "=r"(f.r[2]), "=r"(f.r[13]));  // the small-data bases
  UNS32 msr;
  asm("mfmsr %0" : "=r"(msr));
  f.msr = (msr | MSR_EE) & 0xFFFF & ~static_cast<UNS32>(MSR_SE);  // as g runs it
  f.r[1] = program_stack();
  f.r[3] = call_table();
  f.lr = reinterpret_cast<UNS32>(&program_return);
  f.pc = entry_set ? entry : load_start();
  program_stopped = 1;
  at_entry = 1;
  last_signal = SIGTRAP;
}

UNS8 signal_of(const Frame& f, bool stop_key) {
  if (stop_key) {
    return SIGINT;
  }
  if (f.vector == kProgram) {
    if ((f.msr & regs::SRR1_FP) != 0) return SIGFPE;
    if ((f.msr & (regs::SRR1_ILLEGAL | regs::SRR1_PRIVILEGED)) != 0) return SIGILL;
    return SIGTRAP;
  }
  for (const Signal& s : kSignals) {
    if (s.vector == f.vector) {
      return s.signal;
    }
  }
  return SIGTRAP;
}

// T, the signal, then the pc (register 64) and r1, so that gdb needs no
// register read to show where it stopped.
void stop_body() {
  out('T');
  out_hex(last_signal, 2);
  out_hex(kRegPc, 2);
  out(':');
  out_hex(stopped_program.pc, 8);
  out(';');
  out_hex(1, 2);
  out(':');
  out_hex(stopped_program.r[1], 8);
  out(';');
}

void exit_body() {
  out('W');
  out_hex(exit_code, 2);
}

// ---- commands ----------------------------------------------------------------

void stop_query() {
  ensure_program();
  reply(stop_body);
}

void registers_body() {
  for (UNS8 i = 0; i < kGprs; ++i) {
    out_hex(stopped_program.r[i], 8);
  }
  for (UNS16 i = 0; i < 16 * 32; ++i) {
    out('x');
  }
  for (UNS8 i = 0; i < kFrameRegs; ++i) {
    out_hex(*word(static_cast<UNS8>(kRegPc + i)), 8);
  }
  for (UNS8 i = 0; i < 8; ++i) {
    out('x');
  }
}

void read_registers() {
  ensure_program();
  reply(registers_body);
}

// The digits of register n within a G packet's payload, after its 'G'.
UNS16 g_offset(UNS8 n) { return static_cast<UNS16>(1 + 8 * n + (n < kGprs ? 0 : 16 * 32 - 8 * (kRegPc - kGprs))); }

void write_registers() {
  if (length != 1 + kGDigits) {
    bad_packet();
    return;
  }
  ensure_program();
  UNS32 value;
  for (UNS8 pass = 0; pass < 2; ++pass) {  // every word checked before the first is set
    for (UNS8 n = 0; n < kRegPc + kFrameRegs; n = static_cast<UNS8>(n == kGprs - 1 ? kRegPc : n + 1)) {
      if (!word_at(g_offset(n), value)) {
        bad_packet();
        return;
      }
      if (pass == 1) {
        *word(n) = value;
      }
    }
  }
  ok_reply();
}

UNS32 asked;  // p: the register number

void register_body() {
  if (framed(asked)) {
    out_hex(*word(static_cast<UNS8>(asked)), 8);
    return;
  }
  for (UNS8 i = 0; i < (asked == kRegFpscr ? 8 : 16); ++i) {
    out('x');
  }
}

void read_register() {
  at = 1;
  if (!number(asked) || at != length) {
    bad_packet();
    return;
  }
  if (asked > kRegFpscr) {
    // gdb's layout for this ELF goes on with AltiVec's (vr0-vr31, vscr,
    // vrsave): the empty reply has it take every register from g, those
    // past the g packet as unavailable, where an error would end its
    // `info registers`.
    reply_text("");
    return;
  }
  ensure_program();
  reply(register_body);
}

void write_register() {
  at = 1;
  UNS32 n, value;
  if (!number(n) || !expect('=') || !framed(n) || length != at + 8 || !word_at(at, value)) {
    bad_packet();  // the floating-point registers are not kept
    return;
  }
  ensure_program();
  *word(static_cast<UNS8>(n)) = value;
  ok_reply();
}

// The widest access that addr and len both allow: registers answer only
// at their own width, which gdb's x/h and x/w give.
UNS8 width_for(UNS32 addr, UNS32 len) { return ((addr | len) & 3) == 0 ? 4 : ((addr | len) & 1) == 0 ? 2 : 1; }

void memory_body() {
  for (UNS16 i = 0; i < count; ++i) {
    out_hex(packet[i], 2);
  }
}

void read_memory() {
  at = 1;
  UNS32 addr, len;
  if (!address_and_length(addr, len) || at != length) {
    bad_packet();
    return;
  }
  if (len > kPacketMax) {
    len = kPacketMax;  // a shorter reply: gdb asks for the rest
  }
  if (len != 0 && problem(addr, len, kRead) != nullptr) {
    error_reply();
    return;
  }
  const UNS8 width = width_for(addr, len);
  access(true);
  for (UNS32 i = 0; i < len; i += width) {
    UNS32 value = width == 1 ? io::read8(addr + i) : width == 2 ? io::read16(addr + i) : io::read32(addr + i);
    for (UNS8 b = width; b-- != 0; value >>= 8) {
      packet[i + b] = static_cast<UNS8>(value);
    }
  }
  access(false);
  count = static_cast<UNS16>(len);
  reply(memory_body);
}

// Writes len bytes from packet[from] (already binary) to addr.
void store(UNS32 addr, UNS32 len, UNS16 from) {
  if (len != 0 && problem(addr, len, kWrite) != nullptr) {
    error_reply();
    return;
  }
  const UNS8 width = width_for(addr, len);
  access(true);
  for (UNS32 i = 0; i < len; i += width) {
    UNS32 value = 0;
    for (UNS8 b = 0; b < width; ++b) {
      value = value << 8 | packet[from + i + b];
    }
    if (width == 1) {
      io::write8(addr + i, static_cast<UNS8>(value));
    } else if (width == 2) {
      io::write16(addr + i, static_cast<UNS16>(value));
    } else {
      io::write32(addr + i, value);
    }
  }
  access(false);
  ok_reply();
}

void write_memory_hex() {
  at = 1;
  UNS32 addr, len;
  if (!address_and_length(addr, len) || !expect(':') || static_cast<UNS32>(length - at) != 2 * len) {
    bad_packet();
    return;
  }
  for (UNS32 i = 0; i < len; ++i) {  // in place: byte i lies before its digits
    const UNS8 hi = digit(packet[at + 2 * i]), lo = digit(packet[at + 2 * i + 1]);
    if (hi == 0xFF || lo == 0xFF) {
      bad_packet();
      return;
    }
    packet[i] = static_cast<UNS8>(hi << 4 | lo);
  }
  store(addr, len, 0);
}

void write_memory_binary() {
  at = 1;
  UNS32 addr, len;
  if (!address_and_length(addr, len) || !expect(':') || static_cast<UNS32>(length - at) != len) {
    bad_packet();
    return;
  }
  store(addr, len, at);
}

// The stopped program goes on, at full speed or for one instruction; its
// stop, or its return, is the reply.
[[noreturn]] void run(UNS8 how) {
  ensure_program();
  if (how == kStep) {
    stopped_program.msr |= MSR_SE;
  }
  stepping = how;
  awaiting = 1;
  go_on();
}

// c [ADDR] and s [ADDR].
void resume(UNS8 how) {
  at = 1;
  UNS32 addr;
  if (at != length && (!number(addr) || at != length)) {
    bad_packet();
    return;
  }
  ensure_program();
  if (length != 1) {
    stopped_program.pc = addr;
  }
  run(how);
}

void continue_program() { resume(kFullSpeed); }
void step_program() { resume(kStep); }

// Z0,ADDR,KIND and z0: software breakpoints, the b command's list; other
// kinds are not served.
void breakpoint(bool insert) {
  at = 1;
  UNS32 addr, kind;
  if (!expect('0')) {
    reply_text("");
    return;
  }
  if (!expect(',') || !number(addr) || !expect(',') || !number(kind)) {
    bad_packet();
    return;
  }
  if (!insert) {
    remove_break(addr);
    ok_reply();
  } else if (is_break(addr) || add_break(addr) == nullptr) {
    ok_reply();
  } else {
    error_reply();
  }
}

void insert_breakpoint() { breakpoint(true); }
void remove_breakpoint() { breakpoint(false); }

// k: the program is dropped (the monitor stays); no reply.
void kill() {
  program_stopped = 0;
  at_entry = 0;
  awaiting = 0;
}

// D: gdb goes; the program stays stopped for the command line.
void detach() {
  awaiting = 0;
  ok_reply();
}

bool starts(const char* word) {
  UNS16 i = 0;
  while (word[i] != 0 && i < length && packet[i] == static_cast<UNS8>(word[i])) {
    ++i;
  }
  return word[i] == 0;
}

void query() {
  if (starts("qSupported")) {
    reply_text("PacketSize=400");  // kPacketMax, in hexadecimal
  } else if (starts("qAttached")) {
    reply_text("1");  // the program was there before gdb: quitting detaches
  } else {
    reply_text("");
  }
}

void thread() { ok_reply(); }  // H: one thread, whichever gdb names

// vCont? and vCont;ACTION[:THREAD]...: with one thread the first action is
// the program's. C and S go on as c and s: no signal is delivered.
void resume_actions() {
  if (starts("vCont?")) {
    reply_text("vCont;c;C;s;S");
    return;
  }
  const UNS8 action = starts("vCont;") && length > 6 ? packet[6] : 0;
  if (action == 'c' || action == 'C') {
    run(kFullSpeed);
  }
  if (action == 's' || action == 'S') {
    run(kStep);
  }
  reply_text("");
}

struct Command {
  UNS8 name;
  void (*run)();
};
const Command kCommands[] = {
    {'?', stop_query},     {'g', read_registers},    {'G', write_registers},     {'p', read_register},
    {'P', write_register}, {'m', read_memory},       {'M', write_memory_hex},    {'X', write_memory_binary},
    {'c', continue_program}, {'s', step_program},    {'Z', insert_breakpoint},   {'z', remove_breakpoint},
    {'k', kill},           {'D', detach},            {'q', query},               {'H', thread},
    {'v', resume_actions},
};
static_assert(kPacketMax == 0x400);

}  // namespace

void serve() {
  for (const Command& c : kCommands) {
    if (length != 0 && packet[0] == c.name) {
      c.run();
      return;
    }
  }
  reply_text("");
}

void interrupted() {
  ensure_program();
  last_signal = SIGINT;
  reply(stop_body);
}

}  // namespace link

using namespace link;

void prepare_start() {
  if (!at_entry) {
    return;
  }
  at_entry = 0;
  const UNS32 sp = program_stack();
  reinterpret_cast<UNS32*>(sp)[0] = 0;  // the end of the back chain
  stopped_program.r[1] = sp;
  caller_sp = sp;
  install_handler(nullptr);  // a program started afresh has none yet
}

extern "C" [[noreturn]] void program_returned(UNS32 result) {
  running = 0;
  lift();
  program_stopped = 0;
  report_return(result);  // the line typed so far comes again with the prompt
  command_loop();
}

void link_stopped(bool program, bool stop_key) {
  if (!program) {
    if (accessing) {
      accessing = 0;
      error_reply();
      command_loop(false);
    }
    return;
  }
  at_entry = 0;
  if (trapped.pc == reinterpret_cast<UNS32>(&program_return)) {
    program_returned(trapped.r[3]);  // stepped out of its last instruction
  }
  last_signal = signal_of(trapped, stop_key);
  // A Ctrl-C typed on SCI1 is answered there too, with the prompt.
  const bool typed = stop_key && !gdb_break;
  gdb_break = 0;
  if (awaiting) {
    awaiting = 0;
    reply(stop_body);
    if (!typed) {
      command_loop(false);
    }
  }
}

void link_exited(UNS32 result) {
  if (awaiting) {
    awaiting = 0;
    exit_code = static_cast<UNS8>(result);
    reply(exit_body);
  }
}

}  // namespace monitor

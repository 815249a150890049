#pragma once
// Module monitor: look at and change memory, load S-records and run them,
// over the console of module serial. A typed line is one command; its
// handler takes its arguments from serial::inbuf at Rcount, checks every
// range before the first access, and refuses bad input with one line that
// names the problem.
#include "types.hpp"

namespace monitor {

constexpr UNS32 kOscHz = 4000000;  // the board's reference oscillator

// ---- Console on SCI1 (console.cpp) -----------------------------------------
constexpr UNS8 kCtrlC = 0x03;
constexpr UNS8 LF = 0x0A;
constexpr UNS8 CR = 0x0D;
constexpr UNS16 kLost = 0;         // get: input was lost here
constexpr UNS16 kSilence = 0x100;  // get: nothing came within the patience
// The timebase counts the oscillator / 4: SCCR[TBS] stays 0, the reset
// value, which the bring-up keeps (best understanding of the chip).
constexpr UNS32 kTicksPerSecond = kOscHz / 4;

// The next byte, kLost, or kCtrlC when one came (it drops the input before
// it); after `patience` timebase ticks of silence kSilence (0: none).
UNS16 get(UNS32 patience);
UNS16 get_key();  // get(0) at the prompt: the gdb link is served meanwhile
UNS32 timebase();
void put(UNS8 c);  // LF goes out as CR LF
void say(const char* text);
void put_hex(UNS32 value, UNS8 digits);   // upper case, zero-padded
void put_dec(UNS32 value);
void put_count(UNS32 n, const char* noun);  // "1 record", "2 records"
void put_range(UNS32 first, UNS32 last);    // 003F9800-003FEFFF
bool at_line_start();  // the last byte put, or a program's, was a line end
// The last byte on SCI1; kProgramByte added when a loaded program sent it.
extern UNS16 last_put;
constexpr UNS16 kProgramByte = 0x100;
// The call table's output: module serial's, and in monitor-flash the line
// start kept (program_output.cpp, or uncaught.cpp).
UNS8 program_putchar(UNS8 c);
void program_putch(UNS8 c);
void program_puts(const UNS8* text);
void program_puth(UNS32 value, int width);
void program_puti(UNS32 value);
// For long operations: the watchdog and the receiver served once, and
// whether a Ctrl-C came (taken then).
void service();
bool take_interrupt();
bool input_waiting();  // bytes wait in the buffer

// ---- Line editor (editor.cpp) ----------------------------------------------
enum Line : UNS8 { kCommand, kAnswered, kQuiet };
// One line into serial::inbuf: kCommand to run it (its line end echoed),
// kAnswered when it was abandoned or refused with a line, kQuiet for the
// LF of a CR LF pair.
Line read_line();
extern BOOL line_open;  // a line is being typed
// After a new prompt: the line typed so far, if one is (shown_line.cpp; in
// monitor-ram, which never leaves the wait, nothing).
void show_line();

// ---- Arguments (words.cpp) -------------------------------------------------
enum Arg : UNS8 { kGot, kNone, kBad };
bool word_end(UNS8 c);                        // blank or the line's end
void skip_blanks();
Arg next(UNS32& value);                       // kBad: refused already
bool need(UNS32& value);                      // false: refused already
bool at_end();                                // false: refused (extra words)
void refuse(const char* problem);             // problem; help hint
void refuse_word(const char* problem, UNS16 at);  // problem: word at inbuf[at]

// ---- Ranges (ranges.cpp) ---------------------------------------------------
enum Use : UNS8 { kRead, kWrite, kLoad, kRun };
UNS32 load_start();  // free SRAM for loaded programs, end exclusive
UNS32 load_end();
UNS32 monitor_sram();  // the monitor's image in SRAM ends at load_start()
// Why [addr, addr + count) may not be used so, or null when it may.
const char* problem(UNS32 addr, UNS32 count, Use use);
bool usable(UNS32 addr, UNS32 count, Use use);  // false: refused
bool aligned(UNS32 addr, UNS32 count, UNS8 width);  // false: refused

// ---- Commands --------------------------------------------------------------
void display(UNS8 width);   // d
void modify(UNS8 width);    // m
void fill(UNS8 width);      // f
void checksum(UNS8 width);  // c
void load(UNS8 width);      // l
void go(UNS8 width);        // g
void registers(UNS8 width); // r
void step(UNS8 width);      // s
void set_break(UNS8 width);   // b
void clear_break(UNS8 width); // bc
void info(UNS8 width);      // i
void help(UNS8 width);      // h, ?

// ---- Catching (caught.cpp and catch.S, or uncaught.cpp) -------------------
struct Frame;
// Before the first access on a user's behalf: a fault comes to caught()
// instead of stopping the chip (nothing in monitor-ram).
void arm_catching();
// Ctrl-C stops a running program: SCI1's receive request, taken while the
// program runs with MSR[EE] set (nothing in monitor-ram).
void arm_stop_key();
void interrupts_for_program(bool on);
// The call table's InstallInterruptHandler (calls.hpp).
UNS8 install_handler(void (*handler)(UNS32 vector));
// The console calls of a loaded program: its input through the monitor's
// buffer, which the receive interrupt fills.
UNS8 program_get_byte();
UNS8 program_kbhit();
// A Ctrl-C the program's console call polled: the program stops in the
// call, as the receive interrupt stops it (nothing in monitor-ram).
void stop_in_call();
// After an exception, on a fresh stack: its line, then the prompt again.
[[noreturn]] void caught();
// Goes on with the stopped program, every register as `f` holds it.
[[noreturn]] void resume(const Frame& f);
[[noreturn]] void go_on();  // g and s: resume the stopped program
void show_step();  // s: the instruction it ran and the registers it changed
// How the stopped program goes on: at full speed, for one instruction (s),
// or for one instruction before its breakpoints go in (g at a breakpoint).
enum Stepping : UNS8 { kFullSpeed, kStep, kStepOverBreak };
extern UNS8 stepping;
// Breakpoints (breaks.cpp): trap words in the program while it runs.
bool is_break(UNS32 addr);
const char* add_break(UNS32 addr);  // why not, or null: set
bool remove_break(UNS32 addr);      // false: none there
void plant();
void lift();
extern const char kVectorsLine[];  // i: whose vector table, and what it does

// main.cpp: prompt, line, command, for ever. Without the first prompt:
// back to the wait after the gdb link's business, the line typed so far
// kept.
[[noreturn]] void command_loop(bool prompt = true);

// ---- gdb link on SCI2 (remote.cpp, remote_commands.cpp; none in monitor-ram)
void open_link();   // after InitCom: SCI2 at its rate, Ctrl-C from gdb armed
void serve_link();  // at the prompt, each pass: a packet that came is served
// caught(): a byte from gdb while the program runs; true for Ctrl-C.
bool link_break();
// caught(), after every exception: gdb's business with it (stop_key: a
// Ctrl-C stopped the program). Does not return when gdb ran the program
// (its stop reply) or when the fault was the link's own memory access (an
// error reply).
void link_stopped(bool program, bool stop_key);
void prepare_start();  // go_on(): a program at its entry gets g's stack and table
void link_exited(UNS32 result);  // a program returned: gdb hears of it
UNS32 call_table();  // the MonitorCalls that g hands a program
void report_return(UNS32 result);  // "returned ..." on SCI1, and to gdb
// Where a program that gdb starts at its entry returns to (program_return.S).
extern "C" void program_return();

// ---- Shared state ----------------------------------------------------------
extern UNS32 entry;    // of the last load that succeeded
extern BOOL entry_set;
extern BOOL running;   // a loaded program runs: its exception stops it
extern Frame stopped_program; // the registers of the program an exception stopped
extern BOOL program_stopped;
extern UNS32 caller_sp;  // r1 of g as it called the program

UNS32 system_hz();

}  // namespace monitor

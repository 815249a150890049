#pragma once
// Module monitor: look at and change memory, load S-records and run them,
// over the console of module serial. A typed line is one command; its
// handler takes its arguments from serial::inbuf at Rcount, checks every
// range before the first access, and refuses bad input with one line that
// names the problem.
#include "types.hpp"

namespace monitor {

// ---- Output ----------------------------------------------------------------
void say(const char* text);
void put_range(UNS32 first, UNS32 last);  // 003F9800-003FEFFF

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
void info(UNS8 width);      // i
void help(UNS8 width);      // h, ?

// ---- Shared state ----------------------------------------------------------
extern UNS32 entry;    // of the last load that succeeded
extern BOOL entry_set;

UNS32 system_hz();

}  // namespace monitor

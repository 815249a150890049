/* A program for the monitor to load into its free SRAM that never ends:
   it only services the watchdog, until a debugger stops it. */
#include "regs.inc"

        .text
        .globl _start
_start:
        LOAD32(r10, SWSR)
        li r11, 0x556C
        li r12, -0x55C7
spin:
        sth r11, 0(r10)
        sth r12, 0(r10)
        b spin

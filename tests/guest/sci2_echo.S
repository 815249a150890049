/* Sets SCI2 to 57,600 Bd (SCxBR 11 at 20 MHz) and echoes every byte it
   receives there, servicing the watchdog on every pass. */
#include "regs.inc"

        .text
        .globl _start
_start:
        LOAD32(r1, 0x400000)
        LOAD32(r9, SCI2)
        LOAD32(r10, SWSR)
        li r11, 0x556C
        li r12, -0x55C7
        li r0, 11
        sth r0, 0(r9)
        li r0, 0x0C
        sth r0, 2(r9)
echo:
        sth r11, 0(r10)
        sth r12, 0(r10)
        lhz r0, 4(r9)
        andi. r0, r0, RDRF
        beq echo
        lhz r3, 6(r9)
        clrlwi r3, r3, 24
1:      lhz r0, 4(r9)
        andi. r0, r0, TDRE
        beq 1b
        sth r3, 6(r9)
        b echo

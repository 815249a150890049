/* Greets on SCI1, then echoes every byte received, in the console
   driver's way: every wait pass services the watchdog once. */
#include "regs.inc"

        .text
        .globl _start
_start:
        LOAD32(r1, 0x400000)
        LOAD32(r9, SCI1)
        LOAD32(r10, SWSR)
        li r11, 0x556C
        li r12, -0x55C7
        li r0, 65
        sth r0, 0(r9)
        li r0, 0x0C
        sth r0, 2(r9)
        LOAD32(r4, greeting)
1:      lbz r3, 0(r4)
        cmpwi r3, 0
        beq echo
        bl send
        addi r4, r4, 1
        b 1b
echo:
        sth r11, 0(r10)
        sth r12, 0(r10)
        lhz r0, 4(r9)
        andi. r0, r0, RDRF
        beq echo
        lhz r3, 6(r9)
        clrlwi r3, r3, 24
        bl send
        b echo

/* send(byte in r3): transmit wait, then the data register. */
send:
        lhz r0, 4(r9)
        sth r11, 0(r10)
        sth r12, 0(r10)
        andi. r0, r0, TDRE
        beq send
        sth r3, 6(r9)
        blr

        .section .rodata
greeting:
        .asciz "hi\r\n"

/* A flash image whose vector table's reset slot leads to its start-up,
   which writes IMMR and BBCMCR and then sends "F" on SCI1. */
#include "regs.inc"

        .section .vectors, "ax"
        .globl gInterruptVectorTable
gInterruptVectorTable:
        .org 0x100
        b _start

        .text
        .globl _start
_start:
        LOAD32(r3, 0xFFF00800)
        mtspr 638, r3
        li r3, 0
        mtspr 560, r3
        LOAD32(r9, SCI1)
        li r0, 65
        sth r0, 0(r9)
        li r0, 0x0C
        sth r0, 2(r9)
        li r3, 'F'
        sth r3, 6(r9)
1:      b 1b

/* A guest in SRAM with its vector table at 0x3FA000. Each handler logs
   (vector, SRR0, SRR1, MSR, DAR, DSISR) at r30, which it advances, and
   returns with rfi; those for exceptions whose SRR0 is the raising
   instruction step over it first; the external interrupt's masks every
   SIU level (SIMASK = 0) before it returns. Slot 0x800 holds nothing:
   install_fp_handler writes one there at run time. */
#include "regs.inc"

        .macro handler offset, advance
        .section .vec\offset, "ax"
        mfspr r20, 26
        mfspr r21, 27
        mfmsr r22
        mfspr r23, 19
        mfspr r24, 18
        li r25, 0x\offset
        stw r25, 0(r30)
        stw r20, 4(r30)
        stw r21, 8(r30)
        stw r22, 12(r30)
        stw r23, 16(r30)
        stw r24, 20(r30)
        addi r30, r30, 24
        .if 0x\offset == 0x500
        LOAD32(r26, 0x2FC014)
        li r27, 0
        stw r27, 0(r26)
        .endif
        .if \advance
        addi r20, r20, 4
        mtspr 26, r20
        .endif
        rfi
        .endm

        .section .vec0000, "ax"
        .globl gInterruptVectorTable
gInterruptVectorTable:
        .section .vec0100, "ax"
        b _start
        handler 0200, 1
        handler 0500, 0
        handler 0600, 1
        handler 0700, 1
        handler 0900, 0
        handler 0c00, 0
        handler 0d00, 0
        handler 1000, 1

        .text
        .globl _start
_start:
        LOAD32(r30, log)
1:      b 1b

/* Copies the 0x700 handler into the empty 0x800 slot, with its vector
   number patched to 0x800. */
        .globl install_fp_handler
install_fp_handler:
        LOAD32(r3, gInterruptVectorTable + 0x700)
        LOAD32(r4, gInterruptVectorTable + 0x800)
        li r5, 20
        mtctr r5
2:      lwz r6, 0(r3)
        stw r6, 0(r4)
        addi r3, r3, 4
        addi r4, r4, 4
        bdnz 2b
        LOAD32(r4, gInterruptVectorTable + 0x800)
        lwz r6, 20(r4)          /* li r25, 0x700 */
        addi r6, r6, 0x100
        stw r6, 20(r4)
        blr

/* Waits for a decrementer of 1,000,000 ticks while polling SC1SR, then
   sends 'T' and waits for a key with interrupts off: the first wait only
   the interrupt ends, however long input has been over. */
        .globl tick_wait
tick_wait:
        LOAD32(r30, log)
        mr r29, r30
        LOAD32(r9, SCI1)
        li r0, 65
        sth r0, 0(r9)
        li r0, 0x0C
        sth r0, 2(r9)
        LOAD32(r3, 1000000)
        mtspr 22, r3
        mtspr 80, r3            /* EIE */
3:      lhz r0, 4(r9)
        cmpw r30, r29
        beq 3b
        li r3, 'T'
        sth r3, 6(r9)
        mtspr 81, r3            /* EID */
4:      lhz r0, 4(r9)
        andi. r0, r0, RDRF
        beq 4b
        b 4b

/* Code the tests write, and the log on a page of its own: the library
   tracks stores to pages that hold code, and keeps what it tracked. */
        .section .scratch, "awx", @nobits
        .globl scratch
scratch: .space 256
        .bss
        .globl log
log:    .space 512

# Exception round trip for the bench: `trap` in an endless loop, served by
# a program handler that steps SRR0 over it and returns with rfi. Linked
# into SRAM with its vector table at the start.
        .text
        .globl  gInterruptVectorTable
gInterruptVectorTable:
        .org    0x100               # system reset
        b       _start
        .org    0x700               # program: SRR0 is the trap itself
        mfspr   20, 26
        addi    20, 20, 4
        mtspr   26, 20
        rfi
        .org    0x800
        .globl  _start
_start:
        lis     3, 0x0030           # SYPCR (0x2FC004) = 0: the watchdog off
        li      4, 0
        stw     4, -0x3FFC(3)
        .globl  trap_loop
trap_loop:
1:      trap
        b       1b

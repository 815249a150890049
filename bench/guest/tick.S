# Decrementer tick for the bench: every 100 timebase counts (10 kHz at the
# board's 1 MHz timebase) the handler counts in r31 and sets the next tick
# from this one's due time; the main program waits in `b .` with MSR[EE]
# set. Linked into SRAM with its vector table at the start.
        .text
        .globl  gInterruptVectorTable
gInterruptVectorTable:
        .org    0x100               # system reset
        b       _start
        .org    0x900               # decrementer
        mfdec   20
        addi    20, 20, 100
        mtdec   20
        addi    31, 31, 1
        rfi
        .org    0xA00
        .globl  _start
_start:
        lis     3, 0x0030           # SYPCR (0x2FC004) = 0: the watchdog off
        li      4, 0
        stw     4, -0x3FFC(3)
        li      31, 0
        li      20, 99
        mtdec   20
        mtspr   80, 20              # EIE: MSR[EE] on
1:      b       1b

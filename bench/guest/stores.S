# Store-bound guest for the emulator's speed figures: an endless loop of
# word stores to one SRAM page that holds no code (as a stack would),
# linked into SRAM.
        .text
        .globl  _start
_start:
        li      3, 0
        lis     9, 0x40
        addi    9, 9, -0x1000       # 0x3FF000
        lis     5, 0x1000           # 2^28 passes, then start over
        mtctr   5
1:      stw     3, 0(9)
        stw     3, 4(9)
        stw     3, 8(9)
        stw     3, 12(9)
        stw     3, 16(9)
        stw     3, 20(9)
        stw     3, 24(9)
        addi    3, 3, 1
        bdnz    1b
        b       _start

# Compute-bound guest for the emulator's speed figure: an endless loop of
# integer work with no memory or register-space access, linked into SRAM.
        .text
        .globl  _start
_start:
        li      3, 0
        li      4, 1
        lis     5, 0x1000           # 2^28 passes, then start over
        mtctr   5
1:      add     3, 3, 4
        xor     6, 3, 5
        rlwinm  7, 6, 5, 0, 26
        subf    4, 7, 3
        bdnz    1b
        b       _start

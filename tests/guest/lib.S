/* Functions for Machine::call (EABI: arguments in r3 and up, result in
   r3), each doing one thing through real instructions, and endless loops
   to start a run at. */
#include "regs.inc"

        .text
        .globl _start
_start:
        b wait_service

/* Single accesses. */
        .globl rd8, rd16, rd32, wr8, wr16, wr32
rd8:    lbz r3, 0(r3)
        blr
rd16:   lhz r3, 0(r3)
        blr
rd32:   lwz r3, 0(r3)
        blr
wr8:    stb r4, 0(r3)
        blr
wr16:   sth r4, 0(r3)
        blr
wr32:   stw r4, 0(r3)
        blr

/* Watchdog service: 0x556C, then 0xAA39, to SWSR. Uses r11, r12. */
        .globl service
service:
        LOAD32(r11, SWSR)
        li r12, 0x556C
        sth r12, 0(r11)
        li r12, -0x55C7         /* 0xAA39 */
        sth r12, 0(r11)
        blr

/* poll16(addr, mask): reads until (value & mask) != 0, no service. */
        .globl poll16
poll16: lhz r5, 0(r3)
        and. r6, r5, r4
        beq poll16
        mr r3, r5
        blr

/* sci_init(base): 8N1 at SCxBR 65, transmitter and receiver on. */
        .globl sci_init
sci_init:
        li r0, 65
        sth r0, 0(r3)
        li r0, 0x0C
        sth r0, 2(r3)
        blr

/* sci_send(base, ptr, len): each byte after a transmit wait whose passes
   read the status, then service the watchdog. */
        .globl sci_send
sci_send:
        mflr r0
        stwu r1, -16(r1)
        stw r0, 20(r1)
        mr. r7, r5
        beq 3f
1:      lhz r6, 4(r3)
        bl service
        andi. r6, r6, TDRE
        beq 1b
        lbz r6, 0(r4)
        sth r6, 6(r3)
        addi r4, r4, 1
        addic. r7, r7, -1
        bne 1b
3:      lwz r0, 20(r1)
        addi r1, r1, 16
        mtlr r0
        blr

/* sci_recv(base): a receive wait whose passes service the watchdog, then
   read the status; then the data register. Returns the byte. */
        .globl sci_recv
sci_recv:
        mflr r0
        stwu r1, -16(r1)
        stw r0, 20(r1)
1:      bl service
        lhz r6, 4(r3)
        andi. r6, r6, RDRF
        beq 1b
        lhz r3, 6(r3)
        clrlwi r3, r3, 24
        lwz r0, 20(r1)
        addi r1, r1, 16
        mtlr r0
        blr

/* Several register accesses in one block: the trace must place each on
   its own instruction. */
        .globl multi_access, ma_read1, ma_write1, ma_write2, ma_read2, ma_read3
multi_access:
        LOAD32(r9, SCI1)
        LOAD32(r10, SWSR)
        LOAD32(r8, SYPCR)
        li r11, 0x556C
        li r12, -0x55C7
ma_read1:
        lhz r3, 4(r9)
ma_write1:
        sth r11, 0(r10)
        nop
ma_write2:
        sth r12, 0(r10)
ma_read2:
        lhz r4, 4(r9)
        addi r5, r9, 0
ma_read3:
        lwz r5, 0(r8)
        blr

/* The same address form twice with its base register changed between:
   r3 points to RAM on entry. */
        .globl reload_base, rb_ram, rb_reg
reload_base:
rb_ram: lhz r4, 0(r3)
        LOAD32(r3, SCI1 + 4)
rb_reg: lhz r5, 0(r3)
        blr

/* Special-purpose registers. */
        .globl get_immr, set_immr, get_bbcmcr, set_bbcmcr
get_immr:
        mfspr r3, 638
        blr
set_immr:
        mtspr 638, r3
        blr
get_bbcmcr:
        mfspr r3, 560
        blr
set_bbcmcr:
        mtspr 560, r3
        blr

/* Timebase and decrementer: Unicorn cannot execute these. */
        .globl get_tbl, get_tbu, get_tbl_spr, get_dec, set_dec, set_tb, tb_delta
get_tbl:
        mftb r3
        blr
get_tbu:
        mftbu r3
        blr
get_tbl_spr:
        mfspr r3, 268
        blr
get_dec:
        mfspr r3, 22
        blr
set_dec:
        mtspr 22, r3
        blr
set_tb:
        mtspr 284, r3
        mtspr 285, r4
        blr
/* tb_delta(n): timebase ticks over n passes of a 3-instruction loop. */
tb_delta:
        mftb r5
        mtctr r3
1:      nop
        nop
        bdnz 1b
        mftb r6
        subf r3, r5, r6
        blr

/* count_loop(n): n passes of 3 instructions; returns n. */
        .globl count_loop
count_loop:
        mtctr r3
        li r4, 0
1:      addi r4, r4, 1
        nop
        bdnz 1b
        mr r3, r4
        blr

/* set_clock(mf): PLPRCR with MF in bits 0-11. */
        .globl set_clock
set_clock:
        slwi r3, r3, 20
        LOAD32(r4, 0x2FC284)
        stw r3, 0(r4)
        blr

/* Exceptions the board does not serve. */
        .globl illegal, syscall, trap, jump
illegal:
        .long 0
syscall:
        sc
        blr
trap:   tw 31, r0, r0
        blr
/* jump(addr) */
jump:   mtctr r3
        bctr

/* run_word(word): stores the word and a blr into RAM and calls them:
   code the emulator first sees when it runs. */
        .globl run_word
run_word:
        mflr r0
        stwu r1, -16(r1)
        stw r0, 20(r1)
        LOAD32(r4, code_buffer)
        stw r3, 0(r4)
        LOAD32(r5, 0x4E800020)  /* blr */
        stw r5, 4(r4)
        mtctr r4
        bctrl
        lwz r0, 20(r1)
        addi r1, r1, 16
        mtlr r0
        blr

/* stack_write(): stores into its own frame, for the RAM write hook. */
        .globl stack_write, sw_store
stack_write:
        stwu r1, -16(r1)
        li r0, 0x55
sw_store:
        stw r0, 8(r1)
        addi r1, r1, 16
        blr

/* Endless loops to start a run at. */
        .globl wait_service, ws_got, wait_noservice, spin
/* The console driver's receive wait on SCI1: service, status read. */
wait_service:
        LOAD32(r1, 0x3FFFF0)
        LOAD32(r3, SCI1)
        bl sci_init
        LOAD32(r3, SCI1)
        bl sci_recv
ws_got: b wait_service
/* A receive wait that never services the watchdog. */
wait_noservice:
        LOAD32(r3, SCI1 + 4)
1:      lhz r5, 0(r3)
        andi. r5, r5, RDRF
        beq 1b
        lhz r5, 2(r3)
        b 1b
spin:   b spin

/* Programs that end in a fault, for the command's exit codes. */
        .globl prog_bus_error, prog_width_fault, prog_immr_isb
prog_bus_error:                 /* a write of 2 bytes at 0x00500000 */
        LOAD32(r3, 0x500000)
        sth r3, 0(r3)
        b .
prog_width_fault:               /* a byte read of the 16-bit SC1SR */
        LOAD32(r3, SCI1 + 4)
        lbz r4, 0(r3)
        b .
prog_immr_isb:                  /* IMMR with ISB 1 */
        LOAD32(r3, 0xFFF00802)
        mtspr 638, r3
        b .

        .data
        .globl scratch
scratch:
        .long 0, 0, 0, 0
code_buffer:
        .long 0, 0

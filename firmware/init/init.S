/* Module INIT of the flash image: the exception vector table and the
 * start-up behind its reset slot.
 *
 * The table has a slot every 0x100 bytes from 0x10000. Each declared slot
 * is a section of its own named after its absolute address, kept by the
 * link description; only the system-reset slot holds code. No exception
 * handler exists: every other slot is empty and is never programmed. */
#include "regs.hpp"
#include "startup.inc"

	.macro	slot offset
	.section .abs.\offset, "ax", @progbits
	.p2align 2
	.endm

	slot	00010000
	.globl	gInterruptVectorTable
	.type	gInterruptVectorTable, @object
gInterruptVectorTable:
	slot	00010100			/* system reset */
	b	_hwreset
	slot	00010200
	slot	00010300
	slot	00010400
	slot	00010500
	slot	00010600
	slot	00010700
	slot	00010800
	slot	00010900
	slot	00010c00
	slot	00010d00
	slot	00010e00
	slot	00010f00
	slot	00011000
	slot	00011100
	slot	00011200
	slot	00011300
	slot	00011400
	slot	00011c00
	slot	00011d00
	slot	00011e00
	slot	00011f00

/* Start-up, directly after the table. Runs from reset with interrupts off
 * and leaves the MSR alone. */
	.section .abs.00012000, "ax", @progbits
	.p2align 2
	.globl	_hwreset, start, __start
	.type	_hwreset, @function
_hwreset:
start:
__start:
	open_first_frame
	lis	r3, IMMR_BOOT@h			/* internal space stays at 0, flash on */
	ori	r3, r3, IMMR_BOOT@l
	mtspr	SPR_IMMR, r3
	mtspr	SPR_BBCMCR, r0			/* BBCMCR = 0; r0 is still 0 from the frame */
	bl	inithw				/* registers only: data not set up yet */
	bl	__init_main
1:	b	1b				/* main never returns */
	.size	_hwreset, . - _hwreset

	.section .note.GNU-stack, "", @progbits

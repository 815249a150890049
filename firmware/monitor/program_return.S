/* Where a program that gdb started at its entry returns to: its lr then.
 * The monitor that started it resumed it and is gone, so the stack the
 * program ran on is free again: the monitor goes on at its top (the
 * spare stack, or else the first), interrupts off, with its own
 * small-data bases, and reports the program's r3. */
#include "regs.hpp"
#include "frame.hpp"

	.text
	.p2align 2
	.globl	program_return
	.type	program_return, @function
program_return:
	mtspr	SPR_EID, r0
	lis	r4, _ZN7monitor11spare_stackE@ha
	addi	r4, r4, _ZN7monitor11spare_stackE@l
	subf	r5, r4, r1			/* r1 - spare_stack - 1 < size: in the spare */
	addi	r5, r5, -1
	cmplwi	r5, SPARE_STACK_SIZE
	lis	r1, __SP_INIT@h
	bge	1f
	addi	r1, r4, SPARE_STACK_SIZE
1:	li	r0, 0
	stwu	r0, -16(r1)			/* a first frame: back chain 0 */
	lis	r13, _SDA_BASE_@ha
	addi	r13, r13, _SDA_BASE_@l
	lis	r2, _SDA2_BASE_@ha
	addi	r2, r2, _SDA2_BASE_@l
	b	program_returned
	.size	program_return, . - program_return

	.section .note.GNU-stack, "", @progbits

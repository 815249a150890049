/* The two handler slots of irq-echo, added to module INIT's table (init.S
 * declares every slot empty; these sections fill 0x500 and 0x900).
 *
 * Each slot saves what the EABI lets a C++ function change (r0, r3-r12,
 * LR, CTR, XER, CR), calls its handler and returns with rfi. MSR[EE]
 * stays clear while a handler runs, so SRR0 and SRR1 need no save. */

	.macro	isr offset, handler
	.section .abs.\offset, "ax", @progbits
	.p2align 2
	stwu	r1, -72(r1)
	stw	r0, 8(r1)
	stw	r3, 12(r1)
	stw	r4, 16(r1)
	stw	r5, 20(r1)
	stw	r6, 24(r1)
	stw	r7, 28(r1)
	stw	r8, 32(r1)
	stw	r9, 36(r1)
	stw	r10, 40(r1)
	stw	r11, 44(r1)
	stw	r12, 48(r1)
	mflr	r0
	stw	r0, 52(r1)
	mfctr	r0
	stw	r0, 56(r1)
	mfxer	r0
	stw	r0, 60(r1)
	mfcr	r0
	stw	r0, 64(r1)			/* 4(r1) is the callee's LR word */
	bl	\handler
	lwz	r0, 64(r1)
	mtcrf	0xFF, r0
	lwz	r0, 60(r1)
	mtxer	r0
	lwz	r0, 56(r1)
	mtctr	r0
	lwz	r0, 52(r1)
	mtlr	r0
	lwz	r12, 48(r1)
	lwz	r11, 44(r1)
	lwz	r10, 40(r1)
	lwz	r9, 36(r1)
	lwz	r8, 32(r1)
	lwz	r7, 28(r1)
	lwz	r6, 24(r1)
	lwz	r5, 20(r1)
	lwz	r4, 16(r1)
	lwz	r3, 12(r1)
	lwz	r0, 8(r1)
	addi	r1, r1, 72
	rfi
	.endm

	isr	00010500, external_interrupt
	isr	00010900, decrementer_interrupt

	.section .note.GNU-stack, "", @progbits

/* The monitor's common exception entry (monitor-flash). A slot left r3 in
 * SPRG0 and its vector in r3. The whole register state goes into
 * monitor::trapped, then the monitor goes on in monitor::caught at the top
 * of one of its two stacks, with its own small-data bases, machine checks
 * enabled again (the entry cleared MSR[ME]) and the exception recoverable.
 * Nothing here uses the interrupted r1: a program's may be anything. */
#include "regs.hpp"
#include "frame.hpp"

	.text
	.p2align 2
	.globl	_ZN7monitor15exception_entryEv
	.type	_ZN7monitor15exception_entryEv, @function
_ZN7monitor15exception_entryEv:
	mtspr	SPR_SPRG1, r4
	lis	r4, _ZN7monitor7trappedE@ha
	addi	r4, r4, _ZN7monitor7trappedE@l
	stw	r3, FRAME_VECTOR(r4)
	mfspr	r3, SPR_SPRG0
	stw	r3, 3 * 4(r4)
	mfspr	r3, SPR_SPRG1
	stw	r3, 4 * 4(r4)
	stw	r0, 0 * 4(r4)
	stw	r1, 1 * 4(r4)
	stw	r2, 2 * 4(r4)
	stmw	r5, 5 * 4(r4)
	mfspr	r5, SPR_SRR0
	stw	r5, FRAME_PC(r4)
	mfspr	r5, SPR_SRR1
	stw	r5, FRAME_MSR(r4)
	mfcr	r5
	stw	r5, FRAME_CR(r4)
	mflr	r5
	stw	r5, FRAME_LR(r4)
	mfctr	r5
	stw	r5, FRAME_CTR(r4)
	mfxer	r5
	stw	r5, FRAME_XER(r4)
	mfspr	r5, SPR_DAR
	stw	r5, FRAME_DAR(r4)
	/* Which stack the monitor goes on with: a program's fault leaves the
	 * stack `g` called it on to the program, so that it can go on, and
	 * the monitor takes the other; a fault of the monitor's own access
	 * starts its own stack afresh. In the spare stack means in
	 * (spare_stack, spare_stack_top]. */
	lis	r3, _ZN7monitor7runningE@ha
	lbz	r6, _ZN7monitor7runningE@l(r3)
	cmpwi	r6, 0
	lwz	r5, 1 * 4(r4)			/* the monitor's own r1 ... */
	beq	1f
	lis	r3, _ZN7monitor9caller_spE@ha
	lwz	r5, _ZN7monitor9caller_spE@l(r3)	/* ... or g's */
1:	lis	r3, _ZN7monitor11spare_stackE@ha
	addi	r3, r3, _ZN7monitor11spare_stackE@l
	subf	r5, r3, r5			/* r5 - spare_stack - 1 < size: in the spare */
	addi	r5, r5, -1
	cmplwi	r5, SPARE_STACK_SIZE
	li	r5, 0
	blt	2f
	li	r5, 1
2:	xor.	r5, r5, r6			/* 1: the first stack, 0: the spare */
	lis	r1, __SP_INIT@h
	bne	3f
	addi	r1, r3, SPARE_STACK_SIZE
3:	lis	r13, _SDA_BASE_@ha
	addi	r13, r13, _SDA_BASE_@l
	lis	r2, _SDA2_BASE_@ha
	addi	r2, r2, _SDA2_BASE_@l
	li	r0, 0
	stwu	r0, -64(r1)			/* a first frame: back chain 0 */
	mfmsr	r3
	ori	r3, r3, MSR_ME | MSR_RI
	mtspr	SPR_SRR1, r3
	lis	r3, _ZN7monitor6caughtEv@ha
	addi	r3, r3, _ZN7monitor6caughtEv@l
	mtspr	SPR_SRR0, r3
	rfi
	.size	_ZN7monitor15exception_entryEv, . - _ZN7monitor15exception_entryEv

/* Goes on with the stopped program: every register from the frame in r3,
 * then rfi to its pc with its MSR. */
	.globl	_ZN7monitor6resumeERKNS_5FrameE
	.type	_ZN7monitor6resumeERKNS_5FrameE, @function
_ZN7monitor6resumeERKNS_5FrameE:
	lwz	r4, FRAME_PC(r3)
	mtspr	SPR_SRR0, r4
	lwz	r4, FRAME_MSR(r3)
	mtspr	SPR_SRR1, r4
	lwz	r4, FRAME_CR(r3)
	mtcrf	0xFF, r4
	lwz	r4, FRAME_LR(r3)
	mtlr	r4
	lwz	r4, FRAME_CTR(r3)
	mtctr	r4
	lwz	r4, FRAME_XER(r3)
	mtxer	r4
	lwz	r0, 0 * 4(r3)
	lwz	r1, 1 * 4(r3)
	lwz	r2, 2 * 4(r3)
	lmw	r4, 4 * 4(r3)
	lwz	r3, 3 * 4(r3)
	rfi
	.size	_ZN7monitor6resumeERKNS_5FrameE, . - _ZN7monitor6resumeERKNS_5FrameE

/* A Ctrl-C that the program's console call took with the program's
 * interrupts off, where no receive interrupt can stop it: the program
 * stops in the call as that interrupt would stop it, and goes on after
 * this call. An external interrupt's entry, SRR0 the return address. */
	.globl	_ZN7monitor12stop_in_callEv
	.type	_ZN7monitor12stop_in_callEv, @function
_ZN7monitor12stop_in_callEv:
	mtspr	SPR_SPRG0, r3
	mflr	r3
	mtspr	SPR_SRR0, r3
	mfmsr	r3
	mtspr	SPR_SRR1, r3
	li	r3, 0x500
	b	_ZN7monitor15exception_entryEv
	.size	_ZN7monitor12stop_in_callEv, . - _ZN7monitor12stop_in_callEv

/* From reset MSR[ME] is clear, and a machine check would stop the chip:
 * the monitor sets it before its first access on a user's behalf. */
	.globl	_ZN7monitor12arm_catchingEv
	.type	_ZN7monitor12arm_catchingEv, @function
_ZN7monitor12arm_catchingEv:
	mfmsr	r3
	ori	r3, r3, MSR_ME | MSR_RI
	mtmsr	r3
	blr
	.size	_ZN7monitor12arm_catchingEv, . - _ZN7monitor12arm_catchingEv

	.section .note.GNU-stack, "", @progbits

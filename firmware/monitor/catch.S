/* The monitor's common exception entry (monitor-flash). A slot left r3 in
 * SPRG0 and its vector in r3. The whole register state goes into
 * monitor::trapped, then the monitor goes on in monitor::caught on a fresh
 * stack with its own small-data bases, machine checks enabled again (the
 * entry cleared MSR[ME]) and the exception recoverable. Nothing here uses
 * the interrupted r1: a program's stack pointer may be anything. */
#include "regs.hpp"
#include "startup.inc"
#include "frame.hpp"

	.text
	.p2align 2
	.globl	monitor_catch
	.type	monitor_catch, @function
monitor_catch:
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
	open_first_frame
	mfmsr	r3
	ori	r3, r3, MSR_ME | MSR_RI
	mtspr	SPR_SRR1, r3
	lis	r3, _ZN7monitor6caughtEv@ha
	addi	r3, r3, _ZN7monitor6caughtEv@l
	mtspr	SPR_SRR0, r3
	rfi
	.size	monitor_catch, . - monitor_catch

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

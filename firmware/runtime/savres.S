/* Register restore routines of the PowerPC SVR4/EABI, which GCC calls from
 * the epilogues of -Os code instead of inlining them. Entry N reloads
 * r(N)..r31 from the frame ending at r11 and falls through to the last
 * one, which also restores LR, pops the frame and returns to the caller's
 * caller ("_x": exit).
 *
 * Only the entries the firmware uses are here; a link that reports a
 * missing _restgpr_N_x needs the list below extended down to N. */

	.text

	.irp	n, 28, 29, 30
	.globl	_restgpr_\n\()_x
	.type	_restgpr_\n\()_x, @function
_restgpr_\n\()_x:
	lwz	r\n, (\n - 32) * 4(r11)
	.endr

	.globl	_restgpr_31_x
	.type	_restgpr_31_x, @function
_restgpr_31_x:
	lwz	r0, 4(r11)		/* saved LR */
	lwz	r31, -4(r11)
	mtlr	r0
	mr	r1, r11
	blr
	.size	_restgpr_31_x, . - _restgpr_31_x

	.section .note.GNU-stack, "", @progbits

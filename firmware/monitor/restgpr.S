/* More entries of the EABI register restore routines, for the monitor's
 * deeper frames: entry N reloads r(N)..r27 and goes on in the runtime's
 * _restgpr_28_x, which restores the rest, pops the frame and returns. A
 * branch instead of a fall-through keeps the runtime's copy as it is. */

	.text
	.p2align 2

	.irp	n, 19, 20, 21, 22, 23, 24, 25, 26, 27
	.globl	_restgpr_\n\()_x
	.type	_restgpr_\n\()_x, @function
_restgpr_\n\()_x:
	lwz	r\n, (\n - 32) * 4(r11)
	.endr
	b	_restgpr_28_x
	.size	_restgpr_19_x, . - _restgpr_19_x

	.section .note.GNU-stack, "", @progbits

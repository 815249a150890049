/* Entry of the RAM image, loaded into on-chip SRAM and started by a
 * monitor. It runs on the chip configuration the loader left: no SPR is
 * written and inithw is not called. */
#include "startup.inc"

	.section .text.crt0, "ax", @progbits

	/* Word ahead of _start, so that a loader starting at the load address
	 * gets the same start-up: it only clears r0, which _start sets again
	 * before any use. */
	li	r0, 0

	.globl	_start
	.type	_start, @function
_start:
	open_first_frame
	bl	__init_main
	b	exit			/* never taken: main does not return; r3 is the status */
	.size	_start, . - _start

	.section .note.GNU-stack, "", @progbits

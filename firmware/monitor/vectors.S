/* monitor-flash's handlers in its vector table: every slot but the reset's
 * (INIT's branch to the start-up) saves r3 in SPRG0, names its vector in
 * r3 and goes on in the monitor's common entry, catch.S. The slots are
 * the sections of INIT's table, which has no code there. */
#include "regs.hpp"

	.macro	slot offset
	.section .abs.000\offset, "ax", @progbits
	.p2align 2
	mtspr	SPR_SPRG0, r3
	li	r3, 0x\offset - 0x10000
	b	_ZN7monitor15exception_entryEv
	.endm

	.irp	v, 10200, 10300, 10400, 10500, 10600, 10700, 10800, 10900, 10c00, 10d00, 10e00, 10f00, 11000, 11100, 11200, 11300, 11400, 11c00, 11d00, 11e00, 11f00
	slot	\v
	.endr

	.section .note.GNU-stack, "", @progbits

/* irq-echo: the layout of hello-flash, with the external-interrupt (0x500)
 * and decrementer (0x900) slots loaded beside the reset slot. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_hwreset)

MEMORY {
	vectors (rx) : ORIGIN = 0x010000, LENGTH = 0x2000
	code    (rx) : ORIGIN = 0x012000, LENGTH = 0x070000 - 0x012000	/* to the end of the 448 KB flash */
	ram     (rw) : ORIGIN = 0x3FF000, LENGTH = 0x3FFE00 - 0x3FF000
	stack   (rw) : ORIGIN = 0x3FFE00, LENGTH = 0x400000 - 0x3FFE00
}

/* A segment per slot with content: the gaps between them, and the empty
 * slots, never become image bytes. */
PHDRS {
	reset PT_LOAD FLAGS(5);
	external PT_LOAD FLAGS(5);
	decrementer PT_LOAD FLAGS(5);
	text  PT_LOAD FLAGS(5);
	data  PT_LOAD FLAGS(6);
	bss   PT_LOAD FLAGS(6);
}

SECTIONS {
	.abs.00010000 ORIGIN(vectors) + 0x0000 : { KEEP(*(.abs.00010000)) } > vectors :NONE
	.abs.00010100 ORIGIN(vectors) + 0x0100 : { KEEP(*(.abs.00010100)) } > vectors :reset
	.abs.00010200 ORIGIN(vectors) + 0x0200 : { KEEP(*(.abs.00010200)) } > vectors :NONE
	.abs.00010300 ORIGIN(vectors) + 0x0300 : { KEEP(*(.abs.00010300)) } > vectors :NONE
	.abs.00010400 ORIGIN(vectors) + 0x0400 : { KEEP(*(.abs.00010400)) } > vectors :NONE
	.abs.00010500 ORIGIN(vectors) + 0x0500 : { KEEP(*(.abs.00010500)) } > vectors :external
	.abs.00010600 ORIGIN(vectors) + 0x0600 : { KEEP(*(.abs.00010600)) } > vectors :NONE
	.abs.00010700 ORIGIN(vectors) + 0x0700 : { KEEP(*(.abs.00010700)) } > vectors :NONE
	.abs.00010800 ORIGIN(vectors) + 0x0800 : { KEEP(*(.abs.00010800)) } > vectors :NONE
	.abs.00010900 ORIGIN(vectors) + 0x0900 : { KEEP(*(.abs.00010900)) } > vectors :decrementer
	.abs.00010c00 ORIGIN(vectors) + 0x0C00 : { KEEP(*(.abs.00010c00)) } > vectors :NONE
	.abs.00010d00 ORIGIN(vectors) + 0x0D00 : { KEEP(*(.abs.00010d00)) } > vectors :NONE
	.abs.00010e00 ORIGIN(vectors) + 0x0E00 : { KEEP(*(.abs.00010e00)) } > vectors :NONE
	.abs.00010f00 ORIGIN(vectors) + 0x0F00 : { KEEP(*(.abs.00010f00)) } > vectors :NONE
	.abs.00011000 ORIGIN(vectors) + 0x1000 : { KEEP(*(.abs.00011000)) } > vectors :NONE
	.abs.00011100 ORIGIN(vectors) + 0x1100 : { KEEP(*(.abs.00011100)) } > vectors :NONE
	.abs.00011200 ORIGIN(vectors) + 0x1200 : { KEEP(*(.abs.00011200)) } > vectors :NONE
	.abs.00011300 ORIGIN(vectors) + 0x1300 : { KEEP(*(.abs.00011300)) } > vectors :NONE
	.abs.00011400 ORIGIN(vectors) + 0x1400 : { KEEP(*(.abs.00011400)) } > vectors :NONE
	.abs.00011c00 ORIGIN(vectors) + 0x1C00 : { KEEP(*(.abs.00011c00)) } > vectors :NONE
	.abs.00011d00 ORIGIN(vectors) + 0x1D00 : { KEEP(*(.abs.00011d00)) } > vectors :NONE
	.abs.00011e00 ORIGIN(vectors) + 0x1E00 : { KEEP(*(.abs.00011e00)) } > vectors :NONE
	.abs.00011f00 ORIGIN(vectors) + 0x1F00 : { KEEP(*(.abs.00011f00)) } > vectors :NONE

	/* Start-up at the table base plus 0x2000, code directly after it. */
	.abs.00012000 ORIGIN(code) : { KEEP(*(.abs.00012000)) } > code :text

	INCLUDE sections.ld
}

INCLUDE checks.ld
ASSERT(ORIGIN(code) == ORIGIN(vectors) + LENGTH(vectors), "the start-up must follow the vector table")
ASSERT(gInterruptVectorTable == ORIGIN(vectors), "vector table misplaced")
ASSERT(_hwreset == ORIGIN(code), "_hwreset must follow the vector table")
ASSERT(SIZEOF(.abs.00010100) == 4, "the reset slot holds one branch")
ASSERT(SIZEOF(.abs.00010500) <= 0x100 && SIZEOF(.abs.00010900) <= 0x100, "a handler overruns its slot")

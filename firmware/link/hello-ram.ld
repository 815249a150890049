/* hello-ram: runs wholly from the on-chip SRAM, placed there by a loader
 * and started at _start. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

MEMORY {
	code  (rx) : ORIGIN = 0x3FA000, LENGTH = 0x3FF000 - 0x3FA000
	ram   (rw) : ORIGIN = 0x3FF000, LENGTH = 0x3FFE00 - 0x3FF000
	stack (rw) : ORIGIN = 0x3FFE00, LENGTH = 0x400000 - 0x3FFE00
}

PHDRS {
	text PT_LOAD FLAGS(5);		/* R X */
	data PT_LOAD FLAGS(6);		/* R W */
	bss  PT_LOAD FLAGS(6);
}

SECTIONS {
	INCLUDE sections.ld
}

INCLUDE checks.ld
ASSERT(_start == ORIGIN(code) + 4, "_start must follow the one word at the load address")

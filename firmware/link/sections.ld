/* Section layout shared by both images, included into SECTIONS by each
 * image's script. That script provides the memory regions
 *   code   code, read-only small data and the initialised-data load image
 *   ram    initialised and zeroed data, then the heap
 *   stack  the stack, up to the first address past the on-chip SRAM
 * and the program headers text, data and bss. Every link symbol is defined
 * here, by its relation to the layout; each region symbol has a twin with
 * one more leading underscore. */

.text : {
	KEEP(*(.text.crt0))			/* RAM image: the word ahead of _start, then _start */
	*(.text .text.* .rodata .rodata.*)	/* module by module, in link order */
} > code :text

/* Tables the linker makes for dynamic linking and long branches: empty in
 * a static image, and checked to stay so. */
.rela.dyn : { *(.rela.*) } > code :text
.branch_lt : { *(.branch_lt) } > code :text
.iplt : { *(.iplt) } > code :text
.glink : { *(.glink) } > code :text

/* Static initialisers and finalisers: the firmware has none, and the
 * runtime runs none; checked to stay so. */
.init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > code :text
.fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) } > code :text

/* Read-only small data, reached through r2 = _SDA2_BASE_. */
.sdata2 : {
	_SDA2_BASE_ = . + 0x7FF0;
	*(.sdata2 .sdata2.* .sbss2 .sbss2.*)
} > code :text

/* Initialised data: run copy at the start of RAM, load image right after
 * the code; the runtime start-up copies one to the other. */
.data : {
	__DATA_RAM = .;
	*(.data .data.*)
} > ram AT> code :data

/* Read-write small data, reached through r13 = _SDA_BASE_. */
.sdata : {
	_SDA_BASE_ = . + 0x7FF0;
	*(.sdata .sdata.*)
	. = ALIGN(8);
	__DATA_END = .;
} > ram AT> code :data

__DATA_ROM = LOADADDR(.data);

/* Zeroed data, filled by the runtime start-up: no content in the image. */
.sbss (NOLOAD) : {
	__BSS_START = .;
	*(.sbss .sbss.* .scommon)
} > ram AT> ram :bss

.bss (NOLOAD) : {
	*(.bss .bss.* COMMON)
	. = ALIGN(8);
	__BSS_END = .;
} > ram AT> ram :bss

/* Nothing allocates from the heap: it only lies reserved up to the stack. */
__HEAP_START = __BSS_END;
__SP_END = ORIGIN(stack);
__HEAP_END = __SP_END;
__SP_INIT = ORIGIN(stack) + LENGTH(stack);

___DATA_ROM = __DATA_ROM;
___DATA_RAM = __DATA_RAM;
___DATA_END = __DATA_END;
___BSS_START = __BSS_START;
___BSS_END = __BSS_END;
___HEAP_START = __HEAP_START;
___HEAP_END = __HEAP_END;
___SP_END = __SP_END;
___SP_INIT = __SP_INIT;

INCLUDE nonload.ld

/* The code of an example program for the monitor, from the load area's
 * start: the entry at the first address, then the code, then its
 * constants (which need no alignment after it). */
.text : {
	KEEP(*(.text.app_main))
	*(.text .text.*)
	*(.rodata .rodata.*)
} :text
.rela.dyn : { *(.rela.*) } :text
.branch_lt : { *(.branch_lt) } :text
.iplt : { *(.iplt) } :text
.glink : { *(.glink) } :text

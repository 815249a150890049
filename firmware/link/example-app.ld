/* Example program for the monitor: linked into the load area and entered
 * at app_main with the monitor's call table in r3. It has no start-up, so
 * it may have nothing to set up: code and constants only. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(app_main)
INCLUDE load-area.ld

PHDRS {
	text PT_LOAD FLAGS(5);
}

SECTIONS {
	. = __APP_AREA;
	INCLUDE example-code.ld
	/* Data would need a start-up to set it up: checked to stay empty. */
	.data : { *(.data .data.* .sdata .sdata.* .sdata2 .sdata2.* .sbss .sbss.* .sbss2 .sbss2.* .bss .bss.* COMMON) } :text
	INCLUDE nonload.ld
}

ASSERT(app_main == __APP_AREA, "the entry must be the first word")
ASSERT(. <= __APP_AREA_END, "the example program outgrows its area")
ASSERT(SIZEOF(.data) == 0, "the example program has no start-up for its data")
ASSERT(SIZEOF(.rela.dyn) + SIZEOF(.branch_lt) + SIZEOF(.iplt) + SIZEOF(.glink) == 0, "dynamic or long-branch tables")

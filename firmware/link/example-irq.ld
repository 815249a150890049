/* The interrupt-driven example for the monitor: linked into the load area
 * and entered at app_main with the monitor's call table in r3, as
 * example-app is. Its few variables are bss, which neither a load nor a
 * start-up writes: app_main sets each before its handler can run. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(app_main)
INCLUDE load-area.ld

PHDRS {
	text PT_LOAD FLAGS(5);
	bss PT_LOAD FLAGS(6);
}

SECTIONS {
	. = __APP_AREA;
	INCLUDE example-code.ld
	/* Initialised data would need a start-up: checked to stay empty. */
	.data : { *(.data .data.* .sdata .sdata.* .sdata2 .sdata2.*) } :text
	.bss (NOLOAD) : ALIGN(4) { *(.sbss .sbss.* .sbss2 .sbss2.* .bss .bss.* COMMON) } :bss
	INCLUDE nonload.ld
}

ASSERT(app_main == __APP_AREA, "the entry must be the first word")
ASSERT(. <= __APP_AREA_END, "the example program outgrows its area")
ASSERT(SIZEOF(.data) == 0, "the example program has no start-up for its data")
ASSERT(SIZEOF(.rela.dyn) + SIZEOF(.branch_lt) + SIZEOF(.iplt) + SIZEOF(.glink) == 0, "dynamic or long-branch tables")

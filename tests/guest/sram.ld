/* A guest program in on-chip SRAM, stack at the top. */
ENTRY(_start)
MEMORY { sram (rwx) : ORIGIN = 0x3FA000, LENGTH = 0x5E00 }
SECTIONS {
  .text : { *(.text*) *(.rodata*) } > sram
  .data : { *(.data*) *(.sdata*) } > sram
  .bss : { *(.bss*) *(.sbss*) } > sram
  __SP_END = 0x3FFE00;
  __SP_INIT = 0x400000;
}

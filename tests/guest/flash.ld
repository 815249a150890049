/* A guest program in on-chip flash with a vector table at 0x10000. */
ENTRY(_start)
MEMORY { flash (rx) : ORIGIN = 0x10000, LENGTH = 0x10000 }
SECTIONS {
  .vectors 0x10000 : { KEEP(*(.vectors)) } > flash
  .text 0x12000 : { *(.text*) *(.rodata*) } > flash
  __SP_END = 0x3FFE00;
  __SP_INIT = 0x400000;
}

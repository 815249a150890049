/* A guest in on-chip SRAM with its vector table at 0x3FA000: one output
   section per slot, so that the slots no handler fills stay empty. */
ENTRY(_start)
PHDRS { v0 PT_LOAD; v1 PT_LOAD; v2 PT_LOAD; v5 PT_LOAD; v6 PT_LOAD; v7 PT_LOAD; v9 PT_LOAD; vc PT_LOAD; vd PT_LOAD; v10 PT_LOAD; code PT_LOAD; }
SECTIONS {
  .vec0000 0x3FA000 : { KEEP(*(.vec0000)) } :v0
  .vec0100 0x3FA100 : { KEEP(*(.vec0100)) } :v1
  .vec0200 0x3FA200 : { KEEP(*(.vec0200)) } :v2
  .vec0500 0x3FA500 : { KEEP(*(.vec0500)) } :v5
  .vec0600 0x3FA600 : { KEEP(*(.vec0600)) } :v6
  .vec0700 0x3FA700 : { KEEP(*(.vec0700)) } :v7
  .vec0900 0x3FA900 : { KEEP(*(.vec0900)) } :v9
  .vec0c00 0x3FAC00 : { KEEP(*(.vec0c00)) } :vc
  .vec0d00 0x3FAD00 : { KEEP(*(.vec0d00)) } :vd
  .vec1000 0x3FB000 : { KEEP(*(.vec1000)) } :v10
  .text 0x3FB800 : { *(.text*) *(.rodata*) } :code
  .scratch 0x3FBC00 (NOLOAD) : { *(.scratch) }
  .bss 0x3FD000 : { *(.bss*) *(.sbss*) }
  __SP_END = 0x3FFE00;
  __SP_INIT = 0x400000;
}

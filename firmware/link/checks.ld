/* Relations every image must keep; a layout that breaks one fails the link
 * instead of the board. */
ASSERT(__BSS_START == __DATA_END, "zeroed data must follow the initialised data")
ASSERT(__DATA_END - __DATA_RAM == SIZEOF(.data) + SIZEOF(.sdata), "data load image and run copy differ")
ASSERT(__DATA_ROM >= ADDR(.sdata2) + SIZEOF(.sdata2), "data load image overlaps the code")
ASSERT(__DATA_RAM % 8 == 0 && __BSS_START % 8 == 0 && __BSS_END % 8 == 0, "data regions must be 8-byte aligned")
ASSERT(__SP_INIT % 8 == 0 && __SP_END % 8 == 0, "the EABI stack must be 8-byte aligned")
ASSERT(__SP_INIT % 0x10000 == 0, "the start-up loads __SP_INIT with a lone lis")
ASSERT(__SP_INIT - __SP_END == 512, "the stack must be 512 bytes")
ASSERT(__HEAP_START <= __HEAP_END, "data overlap the stack")
ASSERT(ADDR(.sdata) >= _SDA_BASE_ - 0x8000 && ADDR(.sbss) + SIZEOF(.sbss) <= _SDA_BASE_ + 0x8000,
       ".sdata/.sbss out of reach of _SDA_BASE_")
ASSERT(ADDR(.sdata2) + SIZEOF(.sdata2) <= _SDA2_BASE_ + 0x8000, ".sdata2 out of reach of _SDA2_BASE_")
ASSERT(SIZEOF(.rela.dyn) + SIZEOF(.branch_lt) + SIZEOF(.iplt) + SIZEOF(.glink) == 0, "dynamic or long-branch tables in a static image")
ASSERT(SIZEOF(.init_array) + SIZEOF(.fini_array) == 0, "static constructors and destructors are not supported")

/* Added to hello-flash.ld for the flash monitor: its code is in flash, so
 * all SRAM below its data is free for loaded programs. */
__LOAD_START = 0x3F9800;	/* first byte of the on-chip SRAM */
__LOAD_END = __DATA_RAM;
__MONITOR_SRAM = __LOAD_START;
INCLUDE monitor-checks.ld

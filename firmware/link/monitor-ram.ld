/* Added to hello-ram.ld for the SRAM monitor: free for loaded programs is
 * the SRAM from the end of its own image (code and data load image) up to
 * its data. The SRAM below its load address stays unused. */
__LOAD_START = ALIGN(__DATA_ROM + (__DATA_END - __DATA_RAM), 16);
__LOAD_END = __DATA_RAM;
__MONITOR_SRAM = ADDR(.text);
INCLUDE monitor-checks.ld

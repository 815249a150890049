/* Shared by both monitor images, after each has set its free SRAM
 * [__LOAD_START, __LOAD_END) and __MONITOR_SRAM, the first SRAM byte of
 * the monitor's own image (equal to __LOAD_START when it has none there). */
INCLUDE load-area.ld
ASSERT(__LOAD_START % 16 == 0 && __LOAD_END % 16 == 0, "free SRAM bounds must be 16-byte aligned")
ASSERT(__LOAD_START < __LOAD_END, "no free SRAM for loaded programs")
ASSERT(__LOAD_END == __DATA_RAM, "free SRAM must end at the monitor's data")
ASSERT(__LOAD_START <= __APP_AREA && __APP_AREA_END <= __LOAD_END, "the example program's area is not free SRAM")

/* Where the example program for the monitor is linked: SRAM that both
 * monitor images leave free for loaded programs (their links check it). */
__APP_AREA = 0x3FD000;
__APP_AREA_END = 0x3FF000;

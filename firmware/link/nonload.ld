/* Not part of the target: debug information and notes. */
.comment 0 : { *(.comment) }
.gnu.attributes 0 : { KEEP(*(.gnu.attributes)) }
.debug_aranges 0 : { *(.debug_aranges) }
.debug_info 0 : { *(.debug_info) }
.debug_abbrev 0 : { *(.debug_abbrev) }
.debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
.debug_frame 0 : { *(.debug_frame) }
.debug_str 0 : { *(.debug_str) }
.debug_line_str 0 : { *(.debug_line_str) }
.debug_loc 0 : { *(.debug_loc) }
.debug_loclists 0 : { *(.debug_loclists) }
.debug_ranges 0 : { *(.debug_ranges) }
.debug_rnglists 0 : { *(.debug_rnglists) }
.debug_macinfo 0 : { *(.debug_macinfo) }
.debug_macro 0 : { *(.debug_macro) }
.debug_addr 0 : { *(.debug_addr) }
.debug_str_offsets 0 : { *(.debug_str_offsets) }
/DISCARD/ : { *(.note.GNU-stack) *(.eh_frame) }

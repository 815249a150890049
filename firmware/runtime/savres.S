/* Register restore routines of the PowerPC SVR4/EABI, which GCC calls from
 * the epilogues of -Os code instead of inlining them. Entry N reloads
 * r(N)..r31 from the frame ending at r11 and falls through to the last
 * one, which also restores LR, pops the frame and returns to the caller's
 * caller ("_x": exit).
 *
 * Only the entries the firmware uses are here; a link that reports a
 * missing _restgpr_N_x needs the list below extended down to N.
 *
 * A debugger often stops here: every polling loop of the driver returns
 * through these. So they carry what it needs to treat them as the end of
 * the C++ function they return from: call frame information (r11 is that
 * function's frame, the saved registers and LR still lie in it), and a
 * compilation unit of their own that names C++ as the language, so that
 * gdb keeps parsing C++ expressions ("watch serial::SByte") in this frame.
 * All of it goes to debug sections: no loaded byte changes. */

	.cfi_sections .debug_frame

	.text
.Lsavres_begin:

/* Entry N: r(N)..r31 and LR are still in the frame at r11; the registers
 * below N are back already and hold the caller's values. */
	.irp	n, 28, 29, 30
	.globl	_restgpr_\n\()_x
	.type	_restgpr_\n\()_x, @function
_restgpr_\n\()_x:
	.cfi_startproc
	.cfi_def_cfa r11, 0
	.cfi_offset 65, 4		/* LR */
	.irp	k, 28, 29, 30, 31
	.if	\k >= \n
	.cfi_offset r\k, (\k - 32) * 4
	.endif
	.endr
	lwz	r\n, (\n - 32) * 4(r11)
	.cfi_endproc
	.size	_restgpr_\n\()_x, . - _restgpr_\n\()_x
	.endr

	.globl	_restgpr_31_x
	.type	_restgpr_31_x, @function
_restgpr_31_x:
	.cfi_startproc
	.cfi_def_cfa r11, 0
	.cfi_offset 65, 4		/* LR */
	.cfi_offset r31, -4
	lwz	r0, 4(r11)		/* saved LR */
	lwz	r31, -4(r11)
	mtlr	r0
	mr	r1, r11
	blr
	.cfi_endproc
	.size	_restgpr_31_x, . - _restgpr_31_x
.Lsavres_end:

/* The compilation unit. Its line table is the one the assembler writes
 * for this file, which starts at .Lsavres_lines. */
	.section .debug_line, "", @progbits
.Lsavres_lines:

	.section .debug_abbrev, "", @progbits
.Lsavres_abbrev:
	.uleb128 1			/* abbreviation 1 */
	.uleb128 0x11			/* DW_TAG_compile_unit */
	.byte	0			/* no children */
	.uleb128 0x03, 0x08		/* DW_AT_name, DW_FORM_string */
	.uleb128 0x13, 0x0b		/* DW_AT_language, DW_FORM_data1 */
	.uleb128 0x11, 0x01		/* DW_AT_low_pc, DW_FORM_addr */
	.uleb128 0x12, 0x06		/* DW_AT_high_pc, DW_FORM_data4 (a length) */
	.uleb128 0x10, 0x17		/* DW_AT_stmt_list, DW_FORM_sec_offset */
	.uleb128 0, 0
	.uleb128 0

	.section .debug_info, "", @progbits
	.4byte	.Lsavres_info_end - .Lsavres_info_version
.Lsavres_info_version:
	.2byte	5			/* DWARF 5 */
	.byte	1			/* DW_UT_compile */
	.byte	4			/* address size */
	.4byte	.Lsavres_abbrev
	.uleb128 1
	.asciz	"savres.S"
	.byte	0x04			/* DW_LANG_C_plus_plus */
	.4byte	.Lsavres_begin
	.4byte	.Lsavres_end - .Lsavres_begin
	.4byte	.Lsavres_lines
.Lsavres_info_end:

	.section .note.GNU-stack, "", @progbits

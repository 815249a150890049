#pragma once
// MPC555 on-chip registers used by the firmware: addresses, widths and bit
// values. Nothing else in the tree spells a register address. The internal
// register space is based at 0 (IMMR[ISB] = 0), which the flash start-up
// establishes and the RAM image inherits from its loader.
//
// Bit numbers in the comments count from the most significant bit as bit 0,
// as the chip's manuals do.
//
//  Block   Register   Address   Width  Used by
//  USIU    SIUMCR     0x2FC000  32     inithw
//          SYPCR      0x2FC004  32     inithw (write-once after reset); monitor reads
//          SWSR       0x2FC00E  16     watchdog service
//          SIPEND     0x2FC010  32     monitor-flash (a request nobody serves)
//          SIMASK     0x2FC014  32     irq-echo; monitor-flash (Ctrl-C stops a program)
//          SIVEC      0x2FC01C  32     irq-echo's external interrupt
//          SGPIODT1   0x2FC024  32     inithw
//          SGPIODT2   0x2FC028  32     inithw
//          SGPIOCR    0x2FC02C  32     inithw
//          EMCR       0x2FC030  32     inithw
//          BRn, ORn   0x2FC100  32     inithw, n = 0..3, 8 bytes apart
//          DMBR       0x2FC140  32     inithw
//          DMOR       0x2FC144  32     inithw
//          SCCR       0x2FC280  32     inithw
//          PLPRCR     0x2FC284  32     inithw; monitor reads
//  DPTRAM  DPTMCR     0x300000  16     inithw
//          RAMBAR     0x300004  16     inithw
//  QSMCM   QDSCI_IL   0x305004  16     irq-echo; monitor-flash
//          SCC1R0..   0x305008  16     SCI1: SCC1R0, SCC1R1, SC1SR, SC1DR
//          PORTQS     0x305014  16     inithw
//          PQSPAR     0x305016  16     inithw (PQSPAR high byte, DDRQS low)
//          SCC2R0..   0x305020  16     SCI2: SCC2R0, SCC2R1, SC2SR, SC2DR
//  MIOS1   MPIOSMDR   0x306100  16     inithw
//          MPIOSMDDR  0x306102  16     inithw
//          MIOS1TPCR  0x306800  16     inithw
//  UIMB    UMCR       0x307F80  32     inithw
//  SRAM    SRAMMCR    0x380000  16     inithw (first register of the L-bus SRAM control block)
//  SPR     IMMR       638              flash start-up; monitor reads
//          BBCMCR     560              flash start-up
//          SRR0, SRR1 26, 27           monitor-flash exception entry
//          DAR        19               monitor-flash exception entry
//          SPRG0, 1   272, 273         monitor-flash exception entry (scratch)
//          DEC        22               irq-echo's tick
//          EIE        80               irq-echo (sets MSR[EE]); monitor-flash while a program runs
//          EID        81               monitor-flash (clears MSR[EE])

// Shared with the start-up assembly.
#define SPR_IMMR   638
#define SPR_BBCMCR 560
// ISB = 0 keeps the internal space at 0, FLEN (bit 20) keeps the on-chip
// flash enabled; the upper half is the read-only part and mask number.
#define IMMR_BOOT   0xFFF00800
#define SPR_DEC    22
#define SPR_EIE    80  // writing any value sets MSR[EE]
#define SPR_EID    81  // ... clears it
#define SPR_SRR0  26
#define SPR_SRR1  27
#define SPR_DAR   19
#define SPR_SPRG0 272
#define SPR_SPRG1 273
// MSR: ME (bit 19) lets a machine check be taken instead of stopping the
// chip; RI (bit 30) marks the state as recoverable.
#define MSR_ME 0x1000
#define MSR_SE 0x0400  // bit 21: a trace exception after each instruction
#define MSR_RI 0x0002
#define MSR_EE 0x8000  // bit 16: external and decrementer interrupts taken

#ifndef __ASSEMBLER__
#include "types.hpp"

namespace regs {

// A single bit or a field, placed by the chip's MSB-first bit numbers.
constexpr UNS32 bit32(unsigned n) { return 0x80000000u >> n; }
constexpr UNS32 field32(UNS32 value, unsigned last_bit) { return value << (31 - last_bit); }
constexpr UNS16 bit16(unsigned n) { return static_cast<UNS16>(0x8000u >> n); }

// ---- USIU ------------------------------------------------------------------
constexpr UNS32 SIUMCR   = 0x2FC000;
constexpr UNS32 SYPCR    = 0x2FC004;
constexpr UNS32 SWSR     = 0x2FC00E;
constexpr UNS32 SGPIODT1 = 0x2FC024;
constexpr UNS32 SGPIODT2 = 0x2FC028;
constexpr UNS32 SGPIOCR  = 0x2FC02C;
constexpr UNS32 EMCR     = 0x2FC030;
constexpr UNS32 SCCR     = 0x2FC280;
constexpr UNS32 PLPRCR   = 0x2FC284;
constexpr UNS32 SIPEND   = 0x2FC010;
constexpr UNS32 SIMASK   = 0x2FC014;
constexpr UNS32 SIVEC    = 0x2FC01C;

// SIMASK: bit 2n+1 unmasks interrupt level n (LVLn) from the UIMB.
constexpr UNS32 SIMASK_LVL(unsigned n) { return bit32(2 * n + 1); }
// SIVEC: the interrupt code, 4 x the source's SIMASK bit number, in the
// upper byte.
constexpr UNS32 SIVEC_CODE_OF(UNS32 sivec) { return sivec >> 24; }
constexpr UNS32 SIVEC_CODE_LVL(unsigned n) { return 4 * (2 * n + 1); }

// SWSR: writing 0x556C then 0xAA39 services the software watchdog.
constexpr UNS16 SWSR_KEY1 = 0x556C;
constexpr UNS16 SWSR_KEY2 = 0xAA39;

// SIUMCR: the board's bus and pin configuration, as one value.
constexpr UNS32 SIUMCR_BOARD = 0x00420800;

// SYPCR: SWTC 0-15, BMT 16-23, BME 24, SWF 28, SWE 29, SWRI 30, SWP 31.
constexpr UNS32 SYPCR_BMT(UNS32 v) { return field32(v, 23); }
constexpr UNS32 SYPCR_BME = bit32(24);  // bus monitor enable
constexpr UNS32 SYPCR_SWF = bit32(28);  // watchdog stops while frozen
constexpr UNS32 SYPCR_SWE = bit32(29);  // software watchdog enable

// SCCR: the board sets bit 15 and nothing else.
constexpr UNS32 SCCR_BOARD = bit32(15);

// PLPRCR: MF 0-11, the PLL multiplication factor.
constexpr UNS32 PLPRCR_MF(UNS32 v) { return field32(v, 11); }

// ---- Memory controller (USIU) ---------------------------------------------
constexpr UNS32 BR(unsigned n) { return 0x2FC100 + 8 * n; }
constexpr UNS32 OR(unsigned n) { return 0x2FC104 + 8 * n; }
constexpr UNS32 DMBR = 0x2FC140;
constexpr UNS32 DMOR = 0x2FC144;

// BRx: BA 0-16, PS 20-21, BI 30, V 31.
constexpr UNS32 BR_BA(UNS32 base) { return base & 0xFFFF8000; }
constexpr UNS32 BR_PS_32 = field32(0, 21);
constexpr UNS32 BR_PS_8  = field32(1, 21);
constexpr UNS32 BR_BI    = bit32(30);   // burst inhibit
constexpr UNS32 BR_V     = bit32(31);   // bank valid

// ORx: AM 0-16, CSNT 20, ACS 21-22, EHTR 23, SCY 24-27, BSCY 28-30, TRLX 31.
constexpr UNS32 OR_AM(UNS32 size) { return ~(size - 1) & 0xFFFF8000; }
constexpr UNS32 OR_CSNT = bit32(20);
constexpr UNS32 OR_ACS(UNS32 v) { return field32(v, 22); }
constexpr UNS32 OR_EHTR = bit32(23);
constexpr UNS32 OR_SCY(UNS32 v) { return field32(v, 27); }
constexpr UNS32 OR_BSCY(UNS32 v) { return field32(v, 30); }
constexpr UNS32 OR_TRLX = bit32(31);

// ---- DPTRAM ----------------------------------------------------------------
constexpr UNS32 DPTMCR = 0x300000;
constexpr UNS32 RAMBAR = 0x300004;
constexpr UNS16 RAMBAR_BOARD = 0xFFA0;

// ---- QSMCM: SCI channels and port QS ----------------------------------------
// Each SCI channel is four 16-bit registers from its base: control 0 (baud),
// control 1 (frame and enables), status, data.
constexpr UNS32 SCI1 = 0x305008;
constexpr UNS32 SCI2 = 0x305020;
constexpr UNS32 SCCxR0 = 0x0;
constexpr UNS32 SCCxR1 = 0x2;
constexpr UNS32 SCxSR  = 0x4;
constexpr UNS32 SCxDR  = 0x6;

// SCCxR0: SCxBR in the low 13 bits; bit rate = system clock / (32 * SCxBR).
constexpr UNS16 SCCxR0_SCxBR(UNS16 divisor) { return divisor & 0x1FFF; }
// SCCxR1: TE (bit 12) and RE (bit 13). All other bits clear: 8N1, no
// interrupts, no loop, no wake-up, no break.
constexpr UNS16 SCCxR1_TE = bit16(12);
constexpr UNS16 SCCxR1_RE = bit16(13);
constexpr UNS16 SCCxR1_RIE = bit16(10);  // receive interrupt: RDRF or OR
// SCxSR
constexpr UNS16 SCxSR_TDRE = bit16(7);  // transmit data register empty
constexpr UNS16 SCxSR_RDRF = bit16(9);  // receive data register full
constexpr UNS16 SCxSR_RAF  = bit16(10); // receiver active: a frame on the line
constexpr UNS16 SCxSR_OR   = bit16(12); // overrun: a frame came while RDRF was set

// QDSCI_IL: ILDSCI, bits 3-7, the IMB interrupt level of both SCI channels.
constexpr UNS32 QDSCI_IL = 0x305004;
constexpr UNS16 QDSCI_IL_ILDSCI(unsigned level) { return static_cast<UNS16>((level & 0x1F) << 8); }

constexpr UNS32 PORTQS       = 0x305014;
constexpr UNS32 PQSPAR_DDRQS = 0x305016;

// ---- MIOS1 -----------------------------------------------------------------
constexpr UNS32 MPIOSMDR  = 0x306100;
constexpr UNS32 MPIOSMDDR = 0x306102;
constexpr UNS32 MIOS1TPCR = 0x306800;

// ---- UIMB ------------------------------------------------------------------
constexpr UNS32 UMCR = 0x307F80;

// ---- Internal SRAM module --------------------------------------------------
constexpr UNS32 SRAMMCR = 0x380000;

static_assert(SCI1 + SCxDR == 0x30500E && SCI2 + SCxDR == 0x305026);
static_assert(SCxSR_TDRE == 0x0100 && SCxSR_RDRF == 0x0040 && SCxSR_RAF == 0x0020 && SCxSR_OR == 0x0008);
static_assert((SCCxR1_TE | SCCxR1_RE) == 0x000C && SCCxR1_RIE == 0x0020);
static_assert(SIMASK_LVL(1) == 0x10000000 && SIVEC_CODE_LVL(1) == 0x0C);

// SRR1 of a program exception: its cause, bits 11-14.
constexpr UNS32 SRR1_FP         = bit32(11);  // an enabled floating-point exception
constexpr UNS32 SRR1_ILLEGAL    = bit32(12);
constexpr UNS32 SRR1_PRIVILEGED = bit32(13);
constexpr UNS32 SRR1_TRAP       = bit32(14);

// PLPRCR read back: the MF field; the system clock is the oscillator times
// MF + 1.
constexpr UNS32 PLPRCR_MF_OF(UNS32 plprcr) { return plprcr >> 20; }

}  // namespace regs
#endif

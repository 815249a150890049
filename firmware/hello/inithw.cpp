// Board bring-up: 27 single stores in a fixed order, nothing read back and
// nothing waited for. Runs before the data are set up, so it may use no
// global; a leaf with constants only, it needs no stack either.
#include "hello.hpp"
#include "io.hpp"
#include "regs.hpp"

using namespace regs;

namespace {

constexpr UNS32 KB = 1024;

// Chip select n: base register, then option register.
constexpr UNS32 kBR0 = BR_BA(0x00400000) | BR_PS_32 | BR_BI | BR_V;
constexpr UNS32 kOR0 = OR_AM(512 * KB) | OR_SCY(2) | OR_BSCY(1);
constexpr UNS32 kBR1 = BR_BA(0x00800000) | BR_PS_32 | BR_BI | BR_V;
constexpr UNS32 kOR1 = OR_AM(512 * KB) | OR_SCY(0) | OR_BSCY(1);
constexpr UNS32 kBR2 = BR_BA(0x00C00000) | BR_PS_32 | BR_BI | BR_V;
constexpr UNS32 kOR2 = OR_AM(128 * KB) | OR_SCY(2) | OR_BSCY(1);
constexpr UNS32 kBR3 = BR_BA(0x01000000) | BR_PS_8 | BR_BI | BR_V;
constexpr UNS32 kOR3 = OR_AM(128 * KB) | OR_CSNT | OR_ACS(3) | OR_EHTR | OR_SCY(15) | OR_TRLX;

// Bus monitor at its longest timeout; the software watchdog off for good,
// since SYPCR takes one write per reset.
constexpr UNS32 kSYPCR = SYPCR_BMT(0xFF) | SYPCR_BME | SYPCR_SWF;

static_assert(kBR0 == 0x00400003 && kOR0 == 0xFFF80022);
static_assert(kBR1 == 0x00800003 && kOR1 == 0xFFF80002);
static_assert(kBR2 == 0x00C00003 && kOR2 == 0xFFFE0022);
static_assert(kBR3 == 0x01000403 && kOR3 == 0xFFFE0FF1);
static_assert(kSYPCR == 0x0000FF88 && (kSYPCR & SYPCR_SWE) == 0);
static_assert(PLPRCR_MF(4) == 0x00400000 && SCCR_BOARD == 0x00010000);

}  // namespace

extern "C" void inithw() {
  // System configuration and protection.
  io::write32(SIUMCR, SIUMCR_BOARD);
  io::write32(SYPCR, kSYPCR);
  // Memory controller: four chip selects, dual mapping off.
  io::write32(BR(0), kBR0);
  io::write32(OR(0), kOR0);
  io::write32(BR(1), kBR1);
  io::write32(OR(1), kOR1);
  io::write32(BR(2), kBR2);
  io::write32(OR(2), kOR2);
  io::write32(BR(3), kBR3);
  io::write32(OR(3), kOR3);
  io::write32(DMBR, 0);
  io::write32(DMOR, 0);
  // Clocks. Nothing waits for the PLL to relock.
  io::write32(SCCR, SCCR_BOARD);
  io::write32(PLPRCR, PLPRCR_MF(4));
  // Start states of the IMB3 modules and the SRAM control: halfwords.
  io::write16(DPTMCR, 0);
  io::write16(RAMBAR, RAMBAR_BOARD);
  io::write16(PORTQS, 0);
  io::write16(PQSPAR_DDRQS, 0);
  io::write16(MPIOSMDR, 0);
  io::write16(MPIOSMDDR, 0);
  io::write16(MIOS1TPCR, 0);
  io::write16(SRAMMCR, 0);
  // USIU general-purpose I/O, external master control, UIMB.
  io::write32(SGPIODT1, 0);
  io::write32(SGPIODT2, 0);
  io::write32(SGPIOCR, 0);
  io::write32(EMCR, 0);
  io::write32(UMCR, 0);
}

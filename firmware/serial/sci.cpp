// SCI driver and watchdog service: one status read and one watchdog service
// per polling pass, in the order the chip's clear sequences need.
#include "io.hpp"
#include "regs.hpp"
#include "serial.hpp"

namespace serial {

UNS16 ioport;
UNS8 SByte;

namespace {

constexpr UNS16 kBaudDivisor = 65;  // system clock / 2080

// Address of register `reg` (SCCxR0 to SCxDR) of the channel that `port`
// selects: 0 SCI1, anything else SCI2. SCI2's registers repeat SCI1's at a
// fixed distance, so the port decides only whether that distance is added
// to the high half of SCI1's block; the register stays a displacement.
UNS32 sci(unsigned port, UNS32 reg) {
  UNS32 base = io::high_half(regs::SCI1);
  if (port != 0) {
    base += regs::SCI2 - regs::SCI1;
  }
  return base + io::lo(regs::SCI1 + reg);
}
static_assert(io::ha(regs::SCI1) == io::ha(regs::SCI1 + regs::SCxDR));

}  // namespace

void InitCom(UNS8 portnum) {
  io::write16(sci(portnum, regs::SCCxR0), regs::SCCxR0_SCxBR(kBaudDivisor));
  io::write16(sci(portnum, regs::SCCxR1), regs::SCCxR1_TE | regs::SCCxR1_RE);
}

void ClearWatchdog() {
  io::write16(regs::SWSR, regs::SWSR_KEY1);
  io::write16(regs::SWSR, regs::SWSR_KEY2);
}

UNS8 ReadyToSend(UNS8 portnum) {
  // Status before service: TDRE clears on the pair "status read with TDRE
  // set, then data write", so the read that saw TDRE must be the last
  // access to this SCI before putchar's write.
  UNS16 Status;
  do {
    Status = io::read16(sci(portnum, regs::SCxSR));
    ClearWatchdog();
  } while ((Status & regs::SCxSR_TDRE) == 0);
  return 0;
}

UNS8 putchar(UNS8 sbyte) {
  ReadyToSend(static_cast<UNS8>(ioport));
  io::write16(sci(ioport, regs::SCxDR), sbyte);
  return 0;
}

void putch(UNS8 ch) {
  if (ch == '\n') {
    putchar('\r');
    putchar('\n');
    return;
  }
  putchar(ch);
}

void puts(const UNS8* sptr) {
  while (*sptr != 0) {
    putch(*sptr++);
  }
}

UNS8 SerialReady(UNS8 portnum) {
  // Service before status: RDRF clears on "status read with RDRF set, then
  // data read", so nothing may come between this read and ReadSerialPort.
  ClearWatchdog();
  const UNS16 Status = io::read16(sci(portnum, regs::SCxSR));
  return (Status & regs::SCxSR_RDRF) ? 0 : 1;
}

UNS8 ReadSerialPort(UNS8 pnum) {
  const UNS16 Temp1 = io::read16(sci(pnum, regs::SCxDR));
  SByte = static_cast<UNS8>(Temp1);
  return SByte;
}

UNS8 GetSByte() {
  while (SerialReady(static_cast<UNS8>(ioport)) != 0) {
  }
  return ReadSerialPort(static_cast<UNS8>(ioport));
}

UNS8 kbhit() { return SerialReady(static_cast<UNS8>(ioport)); }

}  // namespace serial

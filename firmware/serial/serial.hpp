#pragma once
// Module serial: the console on the QSMCM's two SCI channels, polled, with
// the software-watchdog service in every wait; line input into a shared
// buffer, hexadecimal parsing from it, and number output.
//
// Port numbers: 0 selects SCI1, any other value SCI2. The console-level
// operations use the channel that `ioport` names.
#include "types.hpp"

namespace serial {

// ---- Driver ----------------------------------------------------------------
extern UNS16 ioport;  // console port: 0 = SCI1, 1 = SCI2
extern UNS8 SByte;    // last byte read from a receive data register

void InitCom(UNS8 portnum);
void ClearWatchdog();
UNS8 ReadyToSend(UNS8 portnum);       // waits for TDRE; always 0
UNS8 putchar(UNS8 sbyte);             // always 0
void putch(UNS8 ch);                  // LF goes out as CR LF
void puts(const UNS8* sptr);          // no line end appended
UNS8 SerialReady(UNS8 portnum);       // 1: nothing received, 0: a byte waits
UNS8 ReadSerialPort(UNS8 pnum);
UNS8 GetSByte();
UNS8 kbhit();                         // same sense as SerialReady

// ---- Line input ------------------------------------------------------------
constexpr UNS16 kInbufSize = 128;
constexpr UNS16 kLineMax = kInbufSize - 1;  // room for the terminating 0

extern UNS8 inbuf[kInbufSize];
extern UNS16 Wcount;  // bytes held; index of the terminating 0
extern UNS16 Rcount;  // parse index
extern UNS8 echo;     // 1: echo and editing keys, anything else: silent

UNS8 GetString();     // always 0
int getn(UNS8 num);   // raw bytes; reads at most kLineMax

// ---- Hexadecimal parsing ---------------------------------------------------
extern UNS32 Addr;    // last address GetAddr parsed

unsigned int tohex(UNS16 number);
UNS8 hexvalue(UNS8 number);
unsigned int StrHexNum(const UNS8* ptr, UNS8 bytes);
UNS8 GetAddr();       // 0: parsed into Addr, 1: no digit at Rcount

// ---- Number formatting and byte helpers ------------------------------------
UNS16 LowNibble(UNS16 byte);
UNS16 HighNibble(UNS16 byte);
UNS16 HiByte(UNS16 word);
UNS16 LoByte(UNS16 word);
UNS16 strlength(const UNS8* sptr);
void reverse(UNS8* rptr);
void itoa(UNS32 n, UNS8* s);   // up to 11 bytes with the terminator
void htoa(UNS32 n, UNS8* s);   // up to 9 bytes with the terminator
void puth(UNS32 num, int width);
void puti(UNS32 num);

}  // namespace serial

#pragma once
// Type vocabulary shared by every firmware module. The widths are those of
// the PowerPC EABI: char 8, short 16, int and long 32 bits.

typedef unsigned char  UNS8;
typedef unsigned short UNS16;
typedef unsigned int   UNS32;

typedef UNS8  BOOL;   // truth value: 0 false, anything else true
typedef UNS8* UNS8P;

typedef UNS8  UINT8;
typedef UNS16 UINT16;
typedef UNS32 UINT32;
typedef signed short SINT16;
typedef signed int   SINT32;

// Memory-mapped registers only, and only through io.hpp.
typedef volatile UNS8  VUNS8;
typedef volatile UNS16 VUNS16;
typedef volatile UNS32 VUNS32;

static_assert(sizeof(UNS8) == 1 && sizeof(UNS16) == 2 && sizeof(UNS32) == 4);
static_assert(sizeof(SINT16) == 2 && sizeof(SINT32) == 4);
static_assert(sizeof(void*) == 4, "registers are addressed by 32-bit values");

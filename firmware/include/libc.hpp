#pragma once
// The few standard-library routines the firmware uses, provided by the
// runtime (runtime/runtime.cpp): there is no C library on this target.
typedef __SIZE_TYPE__ size_t;

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int tolower(int c);  // ASCII folding only: bytes 0x80 to 0xFF are left alone
}

#pragma once
// Words of the stub's replies that the dispatcher's files share: a byte as
// two hex digits, and the error replies by their errno-like codes.
#include <cstdio>
#include <string>

namespace mpc555::gdb {

inline std::string hex2(int value) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
  return buf;
}

inline std::string error(int code) { return "E" + hex2(code); }
inline constexpr int kEInval = 0x01;    // malformed arguments
inline constexpr int kEFault = 0x0E;    // memory not there
inline constexpr int kENoSpace = 0x1C;  // no room for another breakpoint or watchpoint

}  // namespace mpc555::gdb

#pragma once
// Inside the gdb link: the packet layer (remote.cpp) and the commands it
// serves (remote_commands.cpp).
#include "types.hpp"

namespace monitor::link {

// The longest payload a packet from gdb may have: qSupported's PacketSize,
// a G packet's 824 digits and an m reply's 1 KiB of data fit.
constexpr UNS16 kPacketMax = 1024;
extern UNS8 packet[kPacketMax + 1];  // the payload, escapes undone; a 0 after it
extern UNS16 length;

constexpr UNS8 kInterrupt = 0x03;  // Ctrl-C from gdb, outside packets
extern BOOL gdb_break;  // the program's last stop by Ctrl-C was gdb's, not SCI1's

// A reply is framed, checksummed and sent again when gdb asks for it
// ('-'), so its payload comes from a body that can run more than once.
using Body = void (*)();
void reply(Body body);
void reply_text(const char* text);  // "" is the answer to what is not served
void out(UNS8 c);                   // one payload byte, escaped as needed
void out_hex(UNS32 value, UNS8 digits);

void serve();          // the packet in `packet`: its command and reply
void interrupted();    // Ctrl-C while the program is stopped: the stop again

}  // namespace monitor::link

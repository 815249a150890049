#pragma once
// Framing of the GDB remote serial protocol, free of sockets: "$payload#cs"
// packets with a modulo-256 checksum, '}' escapes (byte ^ 0x20), the '+'/'-'
// acknowledgements and the out-of-band interrupt byte 0x03.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mpc555::gdb {

inline constexpr char kInterrupt = '\x03';

struct Event {
  enum class Kind : std::uint8_t {
    Packet,       // a well-formed packet: payload holds it, escapes removed
    BadChecksum,  // a packet whose checksum did not match (or too long): answer '-'
    Ack,          // '+'
    Nak,          // '-': resend the last packet
    Interrupt,    // 0x03 between packets
  };
  Kind kind;
  std::string payload;
};

// Byte-at-a-time decoder; bytes outside a packet other than '+', '-' and
// 0x03 are line noise and dropped.
class Decoder {
 public:
  // Longest payload accepted; a longer one is dropped and NAKed so a
  // runaway sender cannot grow memory without bound.
  static constexpr std::size_t kMaxPayload = 64 * 1024;

  std::optional<Event> push(char c);

 private:
  enum class State : std::uint8_t { Idle, Payload, Escape, Check1, Check2 };
  State state_ = State::Idle;
  std::string payload_;
  std::uint8_t sum_ = 0;       // over the raw bytes between '$' and '#'
  std::uint8_t expected_ = 0;  // from the two digits after '#'
  bool bad_digit_ = false;
  bool overflow_ = false;
};

// "$" + payload with '#', '$', '}' and '*' escaped + "#" + two hex digits.
// '*' is escaped too because GDB reads it as run-length encoding.
std::string encode(std::string_view payload);

// Hex helpers shared by the dispatcher.
int hex_digit(char c);  // -1 if not a hex digit
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
void append_hex32(std::string& out, std::uint32_t value);  // 8 digits, big-endian order
// Strict parses: non-empty, only hex digits, value fits. No sign, no prefix.
std::optional<std::uint32_t> parse_hex32(std::string_view text);
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);

}  // namespace mpc555::gdb

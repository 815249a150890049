#pragma once
// What the console module's operations do, written on the host: the
// reference that the firmware's own code is checked against, by the
// system tests beside their tables and by the bench's random campaign.
#include <cstdint>
#include <string>
#include <vector>

namespace console_model {

constexpr std::uint8_t kCr = 0x0D, kLf = 0x0A, kBs = 0x08, kCan = 0x18, kDel = 0x7F;
constexpr unsigned kInbuf = 128;   // bytes of inbuf
constexpr unsigned kLineMax = 127; // characters a line keeps

std::uint8_t ascii_lower(std::uint8_t b);
bool is_hex(std::uint8_t b);
std::uint32_t tohex(std::uint32_t c);  // as the firmware's, for any byte

// GetString with `echo` on the bytes `rx`, from inbuf holding `buf`.
struct LineResult {
  std::vector<std::uint8_t> buf;     // inbuf afterwards
  unsigned wcount = 0;
  std::vector<std::uint8_t> echoed;  // sent to the terminal
  std::size_t consumed = 0;          // bytes of rx taken
  bool ended = false;                // a line end was received
};
LineResult get_string(std::vector<std::uint8_t> buf, std::uint8_t echo, const std::vector<std::uint8_t>& rx);

// GetAddr from `rcount` on in `line`: up to eight hexadecimal digits.
struct AddrResult {
  unsigned result = 1;  // 0: a number was read into addr
  unsigned rcount = 0;
  std::uint32_t addr = 0;
};
AddrResult get_addr(const std::vector<std::uint8_t>& line, unsigned rcount, std::uint32_t addr);

std::string decimal(std::uint32_t n);                    // puti, itoa
std::string hexadecimal(std::uint32_t n);                // htoa
std::string padded_hex(std::uint32_t n, std::int32_t width);  // puth
std::uint32_t str_hex_num(const std::vector<std::uint8_t>& buf, unsigned offset, std::uint8_t bytes);

}  // namespace console_model

#include "console_model.hpp"

#include <algorithm>
#include <cstdio>

namespace console_model {

std::uint8_t ascii_lower(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? b + 0x20 : b; }

bool is_hex(std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

std::uint32_t tohex(std::uint32_t c) {
  if (c >= '0' && c <= '9') return c - 0x30;
  if (c >= 'A' && c <= 'F') return c - 0x37;
  return c - 0x57;
}

LineResult get_string(std::vector<std::uint8_t> buf, std::uint8_t echo, const std::vector<std::uint8_t>& rx) {
  LineResult r;
  r.buf = std::move(buf);
  auto append = [&](std::uint8_t b) {
    if (r.wcount < kLineMax) r.buf[r.wcount++] = ascii_lower(b);
  };
  while (r.consumed < rx.size()) {
    const std::uint8_t b = rx[r.consumed++];
    if (b == kCr || b == kLf) {
      r.ended = true;
      break;
    }
    if (echo != 1) {
      append(b);
    } else if (b == kDel || b == kCan) {
      r.wcount = 0;
    } else if (b == kBs) {
      r.echoed.push_back(kBs);
      if (r.wcount > 0) --r.wcount;
    } else {
      r.echoed.push_back(b);
      append(b);
    }
  }
  r.buf[r.wcount] = 0;
  return r;
}

AddrResult get_addr(const std::vector<std::uint8_t>& line, unsigned rcount, std::uint32_t addr) {
  AddrResult r{1, rcount, addr};
  unsigned i = rcount;
  if (!is_hex(line[i])) return r;
  std::uint32_t v = 0;
  for (unsigned k = 0; k < 8 && is_hex(line[i]); ++k, ++i) v = v * 16 + tohex(line[i]);
  return AddrResult{0, i, v};
}

std::string decimal(std::uint32_t n) { return std::to_string(n); }

std::string hexadecimal(std::uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", n);
  return text;
}

std::string padded_hex(std::uint32_t n, std::int32_t width) {
  std::string digits = hexadecimal(n);
  const std::int32_t d = static_cast<std::int32_t>(digits.size());
  return (width > d ? std::string(static_cast<std::size_t>(width - d), '0') : "") + digits;
}

std::uint32_t str_hex_num(const std::vector<std::uint8_t>& buf, unsigned offset, std::uint8_t bytes) {
  unsigned len = 0;
  while (offset + len < buf.size() && buf[offset + len] != 0) ++len;
  unsigned n = bytes == 2 ? std::min(len, 4u) : std::min(len, 2u);
  if (len == 0) n = 1;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v * 16 + tohex(buf[offset + i]);
  return v;
}

}  // namespace console_model

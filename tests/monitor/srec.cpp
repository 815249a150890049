#include "srec.hpp"

#include <cstdio>

namespace montest {

namespace {

unsigned address_bytes(unsigned type) {
  static const unsigned bytes[10] = {2, 2, 3, 4, 2, 2, 3, 4, 3, 2};
  return bytes[type];
}

}  // namespace

std::string srec(unsigned type, std::uint32_t addr, const std::vector<std::uint8_t>& data, int count_delta,
                 int sum_delta) {
  const unsigned n = address_bytes(type);
  std::vector<std::uint8_t> body;
  body.push_back(static_cast<std::uint8_t>(n + data.size() + 1 + count_delta));
  for (unsigned i = n; i-- > 0;) body.push_back(static_cast<std::uint8_t>(addr >> (8 * i)));
  body.insert(body.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : body) sum += b;
  body.push_back(static_cast<std::uint8_t>(~sum + sum_delta));
  std::string text = "S" + std::to_string(type);
  char hex[3];
  for (auto b : body) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
  }
  return text + "\r\n";
}

std::string srec_file(std::uint32_t addr, const std::vector<std::uint8_t>& data, std::uint32_t entry,
                      unsigned per_record) {
  std::string text = srec(0, 0, {'t', 'e', 's', 't'});
  unsigned records = 0;
  for (std::size_t at = 0; at < data.size(); at += per_record, ++records) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = at + per_record < data.size() ? first + per_record : data.end();
    text += srec(3, static_cast<std::uint32_t>(addr + at), std::vector<std::uint8_t>(first, last));
  }
  text += srec(5, records, {});
  return text + srec(7, entry, {});
}

}  // namespace montest

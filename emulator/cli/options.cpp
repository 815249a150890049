#include "cli/options.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace mpc555::cli {

namespace {
[[noreturn]] void bad(const std::string& option, const std::string& text, const std::string& why) {
  throw std::invalid_argument(option + " '" + text + "': " + why);
}
}  // namespace

Picos parse_duration(const std::string& option, const std::string& text) {
  std::size_t i = 0;
  Picos whole = 0;
  constexpr Picos kMax = std::numeric_limits<Picos>::max() / 10;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (whole > kMax) bad(option, text, "too long");
    whole = whole * 10 + static_cast<Picos>(text[i++] - '0');
  }
  std::string fraction;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') fraction += text[i++];
  }
  if (i == 0 || (i == 1 && text[0] == '.')) bad(option, text, "not a duration (e.g. 2s, 150ms, 10us)");
  const std::string unit = text.substr(i);
  Picos scale = 0;
  if (unit == "s") scale = kPicosPerSecond;
  else if (unit == "ms") scale = kPicosPerSecond / 1'000;
  else if (unit == "us") scale = kPicosPerSecond / 1'000'000;
  else if (unit == "ns") scale = kPicosPerSecond / 1'000'000'000;
  else if (unit.empty()) bad(option, text, "needs a unit: s, ms, us or ns");
  else bad(option, text, "unknown unit '" + unit + "' (s, ms, us or ns)");
  if (whole > std::numeric_limits<Picos>::max() / scale) bad(option, text, "too long");
  Picos total = whole * scale;
  Picos step = scale;
  for (char c : fraction) {
    step /= 10;
    if (step == 0) break;  // finer than a picosecond
    total += static_cast<Picos>(c - '0') * step;
  }
  if (total == 0) bad(option, text, "must be longer than zero");
  return total;
}

std::uint64_t parse_number(const std::string& option, const std::string& text, std::uint64_t max) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) bad(option, text, "not a number");
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else bad(option, text, "not a number");
    const unsigned base = hex ? 16 : 10;
    if (v > (max - d) / base) bad(option, text, "larger than " + std::to_string(max));
    v = v * base + d;
  }
  return v;
}

std::optional<std::uint8_t> parse_fill(const std::string& text) {
  if (text == "random") return std::nullopt;
  return static_cast<std::uint8_t>(parse_number("--fill", text, 0xFF));
}

}  // namespace mpc555::cli

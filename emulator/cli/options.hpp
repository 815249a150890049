#pragma once
// Values of the command line that CLI11 takes as text: durations, numbers,
// fill bytes. Each parser throws std::invalid_argument with a message that
// names the option and says what is wrong.
#include <cstdint>
#include <optional>
#include <string>

#include "bus/vtime.hpp"

namespace mpc555::cli {

// "2s", "150ms", "10us", "500ns", "1.5s": virtual time in picoseconds.
Picos parse_duration(const std::string& option, const std::string& text);

// Decimal or 0x-hexadecimal, at most `max`.
std::uint64_t parse_number(const std::string& option, const std::string& text, std::uint64_t max);

// --fill: a byte value, or nullopt for "random".
std::optional<std::uint8_t> parse_fill(const std::string& text);

}  // namespace mpc555::cli

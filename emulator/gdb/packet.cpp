#include "gdb/packet.hpp"

namespace mpc555::gdb {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Event> Decoder::push(char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  switch (state_) {
    case State::Idle:
      switch (c) {
        case '$':
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
          overflow_ = false;
          return std::nullopt;
        case '+': return Event{Event::Kind::Ack, {}};
        case '-': return Event{Event::Kind::Nak, {}};
        case kInterrupt: return Event{Event::Kind::Interrupt, {}};
        default: return std::nullopt;
      }
    case State::Payload:
      if (c == '#') {
        state_ = State::Check1;
        bad_digit_ = false;
        return std::nullopt;
      }
      if (c == '$') {  // a new start inside a packet: the sender gave up on the old one
        payload_.clear();
        sum_ = 0;
        overflow_ = false;
        return std::nullopt;
      }
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      if (c == '}') {
        state_ = State::Escape;
        return std::nullopt;
      }
      break;
    case State::Escape:
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      c = static_cast<char>(byte ^ 0x20);
      state_ = State::Payload;
      break;
    case State::Check1: {
      const int d = hex_digit(c);
      bad_digit_ = d < 0;
      expected_ = static_cast<std::uint8_t>((d < 0 ? 0 : d) << 4);
      state_ = State::Check2;
      return std::nullopt;
    }
    case State::Check2: {
      const int d = hex_digit(c);
      state_ = State::Idle;
      expected_ = static_cast<std::uint8_t>(expected_ | (d < 0 ? 0 : d));
      if (bad_digit_ || d < 0 || overflow_ || expected_ != sum_) {
        payload_.clear();
        return Event{Event::Kind::BadChecksum, {}};
      }
      Event event{Event::Kind::Packet, std::move(payload_)};
      payload_.clear();
      return event;
    }
  }
  if (payload_.size() < kMaxPayload) {
    payload_.push_back(c);
  } else {
    overflow_ = true;
  }
  return std::nullopt;
}

std::string encode(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  std::uint8_t sum = 0;
  auto put = [&](char c) {
    out.push_back(c);
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(static_cast<std::uint8_t>(c) ^ 0x20));
    } else {
      put(c);
    }
  }
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 0xF]);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void append_hex32(std::string& out, std::uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<unsigned>(d);
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace mpc555::gdb

#include "gdb/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mpc555::gdb {
namespace {

std::vector<Event> feed(Decoder& d, std::string_view bytes) {
  std::vector<Event> events;
  for (char c : bytes) {
    if (auto e = d.push(c)) events.push_back(std::move(*e));
  }
  return events;
}

struct DecodeCase {
  const char* name;
  std::string wire;
  std::vector<Event::Kind> kinds;
  std::vector<std::string> payloads;  // of the Packet events, in order
};

class GdbDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GdbDecode, Events) {
  const DecodeCase& c = GetParam();
  Decoder d;
  const auto events = feed(d, c.wire);
  ASSERT_EQ(events.size(), c.kinds.size());
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, c.kinds[i]) << "event " << i;
    if (events[i].kind == Event::Kind::Packet) payloads.push_back(events[i].payload);
  }
  EXPECT_EQ(payloads, c.payloads);
}

using K = Event::Kind;
INSTANTIATE_TEST_SUITE_P(
    Wire, GdbDecode,
    ::testing::Values(
        DecodeCase{"plain", "$g#67", {K::Packet}, {"g"}},
        DecodeCase{"upper_case_checksum", "$qC#B4", {K::Packet}, {"qC"}},
        DecodeCase{"empty_packet", "$#00", {K::Packet}, {""}},
        DecodeCase{"bad_checksum", "$g#68", {K::BadChecksum}, {}},
        DecodeCase{"checksum_not_hex", "$g#6z", {K::BadChecksum}, {}},
        DecodeCase{"acks_and_interrupt", "+-\x03", {K::Ack, K::Nak, K::Interrupt}, {}},
        DecodeCase{"noise_between_packets", "xx\r\n$g#67zz", {K::Packet}, {"g"}},
        // '}' escapes the next byte (xor 0x20); the checksum covers the raw bytes.
        DecodeCase{"escape", "$X0,1:}]#f9", {K::Packet}, {std::string("X0,1:}")}},
        // A '$' inside a packet starts over: the sender abandoned the first.
        DecodeCase{"restart", "$m0,$g#67", {K::Packet}, {"g"}},
        // An interrupt byte inside a packet is data, not a halt request.
        DecodeCase{"interrupt_inside_packet_is_data", std::string("$\x03#03"), {K::Packet},
                   {std::string("\x03")}},
        DecodeCase{"back_to_back", "$g#67+$?#3f", {K::Packet, K::Ack, K::Packet}, {"g", "?"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdbDecoder, OverlongPacketIsRefusedAndDecoderRecovers) {
  Decoder d;
  std::string wire = "$" + std::string(Decoder::kMaxPayload + 10, 'a') + "#00";
  auto events = feed(d, wire);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::BadChecksum);
  events = feed(d, "$g#67");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "g");
}

TEST(GdbEncode, ChecksumAndEscapes) {
  EXPECT_EQ(encode(""), "$#00");
  EXPECT_EQ(encode("OK"), "$OK#9a");
  // '#', '$', '}' and '*' (run-length marker to GDB) never appear raw.
  EXPECT_EQ(encode("a#$}*b"), "$a}\x03}\x04}]}\x0a" "b#25");
}

TEST(GdbEncode, RoundTripsThroughDecoder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  Decoder d;
  const auto events = feed(d, encode(all));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::Packet);
  EXPECT_EQ(events[0].payload, all);
}

TEST(GdbHex, StrictParses) {
  EXPECT_EQ(parse_hex32("3fa004"), 0x3FA004u);
  EXPECT_EQ(parse_hex32("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_hex32("000000001"), 1u);  // leading zeros are not overflow
  for (const char* bad : {"", "100000000", "-1", "0x10", "12 ", "g"}) {
    EXPECT_FALSE(parse_hex32(bad)) << '"' << bad << '"';
  }
  EXPECT_EQ(parse_hex_bytes("00ff7A"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
  EXPECT_FALSE(parse_hex_bytes("abc"));
  EXPECT_FALSE(parse_hex_bytes("zz"));
  std::string out;
  append_hex32(out, 0x0012ABCD);
  EXPECT_EQ(out, "0012abcd");
}

}  // namespace
}  // namespace mpc555::gdb

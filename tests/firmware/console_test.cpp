// Line input, hexadecimal parsing and number output of module serial,
// through calls into the shipped image with its SCI model behind them.
#include "console.hpp"
#include "console_model.hpp"
#include "write_guard.hpp"

namespace fwtest {
namespace {

constexpr std::uint8_t kSentinel = 0xEE;

class Console : public ConsoleCalls {
 protected:
  std::uint32_t inbuf() { return addr("serial::inbuf"); }
  Bytes line(std::size_t n) { return read_bytes(m(), inbuf(), n); }
  void fill_inbuf(std::uint8_t value) { ASSERT_TRUE(m().write_memory(inbuf(), Bytes(128, value))); }
  void type(const Bytes& keys) {
    m().set_rx_paced(1, true);
    m().queue_rx(1, keys);
  }
  // Stores only to the module's globals, the input buffer and the stack,
  // as the bench's campaign guards them.
  void expect_no_store_outside_globals_and_stack() {
    static const mpc555::support::WriteGuard guard(*load_image("hello-ram.elf"));
    for (const auto& s : rec->ram)
      EXPECT_TRUE(guard.allows(s.addr, s.size)) << guard.describe({s.pc, s.addr, s.size});
  }
};

// ---- GetString ---------------------------------------------------------------

struct LineCase {
  const char* name;
  std::uint8_t echo;
  Bytes keys;
  Bytes wire;  // sent to the terminal
  Bytes line;  // held in inbuf before its terminator
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

Bytes repeat(char c, std::size_t n) { return Bytes(n, static_cast<std::uint8_t>(c)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

const LineCase kLines[] = {
    {"cr_first_is_an_empty_line", 1, bytes("\r"), {}, {}},
    {"lf_first_is_an_empty_line", 1, bytes("\n"), {}, {}},
    {"echo_as_typed_store_lower_case", 1, bytes("AbC\r"), bytes("AbC"), bytes("abc")},
    {"backspace_echoes_and_removes", 1, bytes("abc\bd\r"), bytes("abc\bd"), bytes("abd")},
    {"delete_discards_the_line_silently", 1, bytes("abc\x7Fx\r"), bytes("abcx"), bytes("x")},
    {"cancel_discards_the_line_silently", 1, bytes("abc\x18x\r"), bytes("abcx"), bytes("x")},
    {"backspace_on_an_empty_line", 1, bytes("\b\r"), bytes("\b"), {}},
    {"backspace_after_one_character", 1, bytes("a\bb\r"), bytes("a\bb"), bytes("b")},
    {"lf_ends_the_line", 1, bytes("ab\n"), bytes("ab"), bytes("ab")},
    {"control_and_blank_are_data", 1, bytes("a \t\x01\r"), bytes("a \t\x01"), bytes("a \t\x01")},
    {"nul_inside_a_line_is_stored", 1, Bytes{'a', 0, 'b', '\r'}, Bytes{'a', 0, 'b'}, Bytes{'a', 0, 'b'}},
    {"high_bytes_unchanged_editing", 1, Bytes{0xC4, 0xFF, '\r'}, Bytes{0xC4, 0xFF}, Bytes{0xC4, 0xFF}},
    {"high_bytes_unchanged_silent", 0, Bytes{0xC4, 'Q', '\r'}, {}, Bytes{0xC4, 'q'}},
    {"silent_editing_keys_are_data", 0, bytes("a\bb\x7F\x18\r"), {}, bytes("a\bb\x7F\x18")},
    {"echo_two_is_silent", 2, bytes("A\b\r"), {}, bytes("a\b")},
    {"echo_255_is_silent", 255, bytes("x\r"), {}, bytes("x")},
    {"long_line_keeps_127_echoes_all", 1, cat({repeat('A', 130), bytes("\r")}), repeat('A', 130), repeat('a', 127)},
    {"full_line_backspace_makes_room", 1, cat({repeat('b', 127), bytes("\bz\r")}), cat({repeat('b', 127), bytes("\bz")}),
     cat({repeat('b', 126), bytes("z")})},
};

class GetString : public Console, public testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override { start(); }
};
INSTANTIATE_TEST_SUITE_P(Cases, GetString, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GetString, StoresTheLineAndEchoesAsItsModeSays) {
  const auto& c = GetParam();
  fill_inbuf(kSentinel);
  m().write8(addr("serial::echo"), c.echo);
  m().write16(addr("serial::Rcount"), 9);
  type(c.keys);
  EXPECT_EQ(call(m(), "serial::GetString"), 0u);
  EXPECT_EQ(rec->sent(1), c.wire);
  EXPECT_EQ(m().read16(addr("serial::Wcount")), c.line.size());
  EXPECT_EQ(m().read16(addr("serial::Rcount")), 0u);
  EXPECT_EQ(line(c.line.size() + 1), cat({c.line, Bytes{0}}));
  expect_no_store_outside_globals_and_stack();
}

// The reference model that the bench's random campaign checks the
// firmware against answers every row as the firmware does.
class GetStringModel : public testing::TestWithParam<LineCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, GetStringModel, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GetStringModel, AgreesWithTheTable) {
  const auto& c = GetParam();
  const auto r = console_model::get_string(Bytes(128, kSentinel), c.echo, c.keys);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.consumed, c.keys.size());
  EXPECT_EQ(r.echoed, c.wire);
  EXPECT_EQ(r.wcount, c.line.size());
  EXPECT_EQ(Bytes(r.buf.begin(), r.buf.begin() + static_cast<std::ptrdiff_t>(c.line.size() + 1)),
            cat({c.line, Bytes{0}}));
}

class LineInput : public Console, public testing::Test {
 protected:
  void SetUp() override { start(); }
};

TEST_F(LineInput, CrLfLeavesTheLfForTheNextReadWhichIsAnEmptyLine) {
  m().write8(addr("serial::echo"), 1);
  type(bytes("ab\r\nc"));
  call(m(), "serial::GetString");
  EXPECT_EQ(line(3), bytes(std::string_view("ab\0", 3)));
  call(m(), "serial::GetString");
  EXPECT_EQ(m().read16(addr("serial::Wcount")), 0u);
  EXPECT_EQ(call(m(), "serial::GetSByte"), 'c');
  EXPECT_EQ(rec->sent(1), bytes("ab"));
}

TEST_F(LineInput, BytesAfterTheTerminatorKeepWhatAnEarlierReadLeft) {
  fill_inbuf(kSentinel);
  m().write8(addr("serial::echo"), 1);
  type(bytes("abc\b\b\r"));
  call(m(), "serial::GetString");
  EXPECT_EQ(line(4), (Bytes{'a', 0, 'c', kSentinel}));
}

// A line still being typed: Wcount is already the index where the next
// byte goes, for getn as for the editor.
TEST_F(LineInput, WcountIsTheNextIndexWhileAReadWaits) {
  m().write8(addr("serial::echo"), 1);
  m().write16(addr("serial::Wcount"), 99);
  type(bytes("abc\b"));
  const auto editing = m().call("serial::GetString");
  ASSERT_FALSE(editing.returned()) << editing.stop.message;  // waits for the line end
  EXPECT_EQ(m().read16(addr("serial::Wcount")), 2u);

  start();
  m().write16(addr("serial::Wcount"), 99);
  type(bytes("xyz"));
  const auto raw = m().call("serial::getn", {5});
  ASSERT_FALSE(raw.returned()) << raw.stop.message;  // waits for two more bytes
  EXPECT_EQ(m().read16(addr("serial::Wcount")), 3u);
}

// ---- getn --------------------------------------------------------------------

struct RawCase {
  const char* name;
  std::uint32_t num;
  Bytes arriving;
  std::uint32_t stored;  // bytes read and kept
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return b;
}
const RawCase kRaw[] = {
    {"zero_reads_nothing", 0, bytes("q"), 0},
    {"three_raw_bytes", 3, Bytes{0x41, 0x0D, 0x00}, 3},
    {"editing_keys_are_data", 4, Bytes{0x08, 0x18, 0x7F, 0x0A}, 4},
    {"a_full_line", 127, counting(127), 127},
    {"above_127_reads_127", 200, counting(130), 127},
    {"255_reads_127", 255, counting(128), 127},
};

class Getn : public Console, public testing::TestWithParam<RawCase> {
 protected:
  void SetUp() override { start(); }
};
INSTANTIATE_TEST_SUITE_P(Cases, Getn, testing::ValuesIn(kRaw),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Getn, StoresExactlyNumRawBytesAndATerminatorInsideTheBuffer) {
  const auto& c = GetParam();
  fill_inbuf(kSentinel);
  const std::uint32_t after = inbuf() + 128;  // first byte past the buffer
  ASSERT_TRUE(m().write_memory(after, Bytes(16, kSentinel)));
  m().write8(addr("serial::echo"), 1);  // no effect on getn
  m().write16(addr("serial::Rcount"), 7);
  type(c.arriving);
  EXPECT_EQ(call(m(), "serial::getn", {c.num}), c.stored);
  EXPECT_EQ(m().read16(addr("serial::Wcount")), c.stored);
  EXPECT_EQ(m().read16(addr("serial::Rcount")), 7u);
  Bytes expected(c.arriving.begin(), c.arriving.begin() + c.stored);
  expected.push_back(0);
  EXPECT_EQ(line(c.stored + 1), expected);
  EXPECT_EQ(read_bytes(m(), after, 16), Bytes(16, kSentinel));
  EXPECT_TRUE(rec->sent(1).empty()) << "getn echoes nothing";
  expect_no_store_outside_globals_and_stack();
  if (c.stored < c.arriving.size()) {
    EXPECT_EQ(call(m(), "serial::GetSByte"), c.arriving[c.stored]) << "the rest stays for the next read";
  }
}

// ---- tohex, hexvalue, StrHexNum ------------------------------------------------

class Conversion : public Console, public testing::Test {
 protected:
  void SetUp() override { start(); }
};

TEST_F(Conversion, TohexMapsDigitsAndWrapsEverythingElse) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {'0', 0},          {'9', 9},           {'A', 10},          {'F', 15},    {'a', 10},    {'f', 15},
      {'g', 16},         {'z', 35},          {'Z', 3},           {'G', 0xFFFFFFF0}, {' ', 0xFFFFFFC9},
      {0x00, 0xFFFFFFA9}, {0x100, 0xA9},     {0xFFFF, 0xFFA8},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(call(m(), "serial::tohex", {in}), out) << "tohex(0x" << std::hex << in << ")";
  }
}

TEST_F(Conversion, HexvalueAcceptsTheTwentyTwoDigitCodesOnly) {
  for (std::uint32_t c = 0; c < 256; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(call(m(), "serial::hexvalue", {c}), digit ? 1u : 0u) << "hexvalue(0x" << std::hex << c << ")";
  }
}

TEST_F(Conversion, StrHexNumConvertsTheLeadingDigitsBySize) {
  struct Row {
    const char* text;
    std::uint32_t bytes;
    std::uint32_t value;
  };
  const Row rows[] = {
      {"1a2b3", 2, 0x1A2B}, {"1a2", 2, 0x1A2}, {"7", 2, 0x7},      {"ABCD", 2, 0xABCD}, {"1a2b", 1, 0x1A},
      {"f", 1, 0xF},        {"Ff", 1, 0xFF},   {"1234", 4, 0x12},  {"1234", 0, 0x12},   {"1234", 3, 0x12},
      {"", 0, 0xFFFFFFA9},  {"", 1, 0xFFFFFFA9}, {"", 2, 0xFFFFFFA9}, {"", 4, 0xFFFFFFA9},
      {"12 ", 2, 0xE9},     {"12 34", 2, 0xE93},
  };
  for (const auto& r : rows) {
    put_string(m(), scratch(m()), bytes(r.text));
    rec->ram.clear();
    EXPECT_EQ(call(m(), "serial::StrHexNum", {scratch(m()), r.bytes}), r.value)
        << "StrHexNum(\"" << r.text << "\", " << r.bytes << ")";
  }
  expect_no_store_outside_globals_and_stack();
}

// ---- GetAddr -------------------------------------------------------------------

struct AddrStep {
  std::optional<std::uint16_t> set_rcount;
  std::uint32_t result;
  std::uint32_t addr;
  std::uint16_t rcount;
};
struct AddrCase {
  const char* name;
  const char* line;
  std::vector<AddrStep> steps;
};
void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.name; }
constexpr std::uint32_t kOld = 0x5A5A5A5A;  // Addr before the first step
const AddrCase kAddr[] = {
    {"two_numbers_with_the_caller_stepping_over_the_blank", "a000 2f",
     {{{}, 0, 0xA000, 4}, {{}, 1, 0xA000, 4}, {5, 0, 0x2F, 7}, {{}, 1, 0x2F, 7}}},
    {"ninth_digit_starts_the_next_number", "123456789", {{{}, 0, 0x12345678, 8}, {{}, 0, 9, 9}, {{}, 1, 9, 9}}},
    {"eight_digits_fill_the_word", "fffffffff", {{{}, 0, 0xFFFFFFFF, 8}}},
    {"prefix_is_no_digit", "0x10", {{{}, 0, 0, 1}, {{}, 1, 0, 1}}},
    {"g_ends_a_number", "1g", {{{}, 0, 1, 1}}},
    {"empty_line", "", {{{}, 1, kOld, 0}}},
    {"leading_blank_is_not_skipped", " 12", {{{}, 1, kOld, 0}}},
    {"upper_case_digits", "ABCD", {{{}, 0, 0xABCD, 4}}},
};

class GetAddr : public Console, public testing::TestWithParam<AddrCase> {
 protected:
  void SetUp() override { start(); }
};
INSTANTIATE_TEST_SUITE_P(Cases, GetAddr, testing::ValuesIn(kAddr),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GetAddr, ParsesFromRcountAndMovesItOverTheDigits) {
  put_string(m(), inbuf(), bytes(GetParam().line));
  m().write16(addr("serial::Rcount"), 0);
  m().write32(addr("serial::Addr"), kOld);
  int n = 0;
  for (const auto& step : GetParam().steps) {
    if (step.set_rcount) {
      m().write16(addr("serial::Rcount"), *step.set_rcount);
    }
    EXPECT_EQ(call(m(), "serial::GetAddr"), step.result) << "step " << n;
    EXPECT_EQ(m().read32(addr("serial::Addr")), step.addr) << "step " << n;
    EXPECT_EQ(m().read16(addr("serial::Rcount")), step.rcount) << "step " << n;
    ++n;
  }
}

class GetAddrModel : public testing::TestWithParam<AddrCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, GetAddrModel, testing::ValuesIn(kAddr),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GetAddrModel, AgreesWithTheTable) {
  Bytes line(128, 0);
  const std::string text = GetParam().line;
  std::copy(text.begin(), text.end(), line.begin());
  console_model::AddrResult at{1, 0, kOld};
  int n = 0;
  for (const auto& step : GetParam().steps) {
    if (step.set_rcount) at.rcount = *step.set_rcount;
    at = console_model::get_addr(line, at.rcount, at.addr);
    EXPECT_EQ(at.result, step.result) << "step " << n;
    EXPECT_EQ(at.addr, step.addr) << "step " << n;
    EXPECT_EQ(at.rcount, step.rcount) << "step " << n;
    ++n;
  }
}

// ---- Formatting and byte helpers -----------------------------------------------

TEST_F(Conversion, NibbleAndByteHelpers) {
  EXPECT_EQ(call(m(), "serial::LowNibble", {0x1234}), 0x0004u);
  EXPECT_EQ(call(m(), "serial::HighNibble", {0x1234}), 0x0123u);
  EXPECT_EQ(call(m(), "serial::HiByte", {0x1234}), 0x0012u);
  EXPECT_EQ(call(m(), "serial::LoByte", {0x1234}), 0x0034u);
  EXPECT_EQ(call(m(), "serial::HighNibble", {0x00AB}), 0x000Au);
  EXPECT_EQ(call(m(), "serial::HiByte", {0xFFFF}), 0x00FFu);
}

TEST_F(Conversion, StrlengthCountsUpToTheFirstZero) {
  const std::pair<Bytes, std::uint32_t> cases[] = {
      {{}, 0}, {bytes("\n Hello World!"), 14}, {Bytes{'a', 'b', 0, 'c', 'd'}, 2}};
  for (const auto& [text, length] : cases) {
    put_string(m(), scratch(m()), text);
    EXPECT_EQ(call(m(), "serial::strlength", {scratch(m())}), length);
  }
}

TEST_F(Conversion, ReverseExchangesInPlaceAndTouchesNothingPastTheEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"x", "x"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}, {"1234567890", "0987654321"}};
  for (const auto& [in, out] : cases) {
    ASSERT_TRUE(m().write_memory(scratch(m()), Bytes(16, kSentinel)));
    put_string(m(), scratch(m()), bytes(in));
    call(m(), "serial::reverse", {scratch(m())});
    Bytes expected = cat({bytes(out), Bytes{0}});
    expected.resize(16, kSentinel);
    EXPECT_EQ(read_bytes(m(), scratch(m()), 16), expected) << in;
  }
}

TEST_F(Conversion, ItoaAndHtoaWriteTheDigitsAndTheTerminatorOnly) {
  struct Row {
    const char* function;
    std::uint32_t n;
    const char* text;
  };
  const Row rows[] = {
      {"serial::itoa", 0, "0"},          {"serial::itoa", 1000, "1000"},         {"serial::itoa", 7, "7"},
      {"serial::itoa", 4294967295u, "4294967295"}, {"serial::itoa", 1000000, "1000000"},
      {"serial::htoa", 0, "0"},          {"serial::htoa", 0xFFFFFFFF, "FFFFFFFF"}, {"serial::htoa", 0xABCDEF, "ABCDEF"},
      {"serial::htoa", 0x10, "10"},      {"serial::htoa", 0x0A, "A"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(m().write_memory(scratch(m()), Bytes(16, kSentinel)));
    call(m(), r.function, {r.n, scratch(m())});
    Bytes expected = cat({bytes(r.text), Bytes{0}});
    expected.resize(16, kSentinel);
    EXPECT_EQ(read_bytes(m(), scratch(m()), 16), expected) << r.function << "(" << r.n << ")";
  }
}

TEST_F(Conversion, PuthPadsWithZerosToTheWidthAndNeverCuts) {
  struct Row {
    std::uint32_t num;
    std::int32_t width;
    const char* text;
  };
  const Row rows[] = {
      {0x1F, 4, "001F"},      {0x1F, 2, "1F"},        {0x1F, 1, "1F"},          {0x1F, 0, "1F"},
      {0x1F, -5, "1F"},       {0x1F, INT32_MIN, "1F"}, {0xABC, 8, "00000ABC"}, {0, 0, "0"}, {0, 1, "0"},
      {0, 3, "000"},          {0xFFFFFFFF, 8, "FFFFFFFF"}, {0xFFFFFFFF, 10, "00FFFFFFFF"},
  };
  for (const auto& r : rows) {
    rec->bus.clear();
    call(m(), "serial::puth", {r.num, static_cast<std::uint32_t>(r.width)});
    EXPECT_EQ(rec->sent(1), bytes(r.text)) << "puth(0x" << std::hex << r.num << ", " << std::dec << r.width << ")";
  }
}

TEST_F(Conversion, PutiPrintsEveryUns32InFullDecimal) {
  const std::pair<std::uint32_t, const char*> rows[] = {
      {0, "0"}, {999999, "999999"}, {1000000, "1000000"}, {1000, "1000"}, {4294967295u, "4294967295"}};
  for (const auto& [num, text] : rows) {
    rec->bus.clear();
    rec->ram.clear();
    call(m(), "serial::puti", {num});
    EXPECT_EQ(rec->sent(1), bytes(text)) << num;
    expect_no_store_outside_globals_and_stack();
  }
}

}  // namespace
}  // namespace fwtest

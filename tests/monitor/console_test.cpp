// The monitor's console on monitor-flash as terminals use it: the editing
// keys, a pasted block of commands at the full line rate, and Ctrl-C in
// the long commands.
#include <string>
#include <vector>

#include "session.hpp"

namespace montest {
namespace {

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string times(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

struct Keys {
  const char* name;
  std::string keys;  // typed, paced, up to the line end
  std::string echo;  // what the screen shows of them
  std::string same;  // a plain line that does what they do; "" when none runs
  std::string reply; // when none runs: the monitor's line, LF as typed
};
void PrintTo(const Keys& k, std::ostream* os) { *os << k.name; }

const std::string kErase = "\b \b";
const std::string k127 = "m 3f9800" + times(" 01", 39) + " 1";  // exactly a full line
const std::string kTooLong = "line over 127 characters, not run\n";

const Keys kKeys[] = {
    // Backspace sends DEL on most terminals, BS on others: one character each.
    {"del_erases_one", "d 3fd000 10\x7f\x7f" "20\r", "d 3fd000 10" + kErase + kErase + "20", "d 3fd000 20", ""},
    {"bs_erases_one", "d 3fd000 10\b\b20\r", "d 3fd000 10" + kErase + kErase + "20", "d 3fd000 20", ""},
    {"erase_on_an_empty_line", "\x7f\bi\r", "i", "i", ""},
    {"ctrl_u_erases_the_line", "m 3f9800 ff\x15" "d 3f9800 1\r", "m 3f9800 ff" + times(kErase, 11) + "d 3f9800 1",
     "d 3f9800 1", ""},
    {"control_characters_are_not_stored", "d 3f98\x0c" "00\x01 4\x1b\r", "d 3f9800 4", "d 3f9800 4", ""},
    {"cursor_and_function_keys_are_not_stored", "d 3f98\x1b[A\x1b[1;5D00\x1bOP 4\x1b[15~\r", "d 3f9800 4",
     "d 3f9800 4", ""},
    {"tab_is_a_blank", "d\t3f9800\t4\r", "d 3f9800 4", "d 3f9800 4", ""},
    {"upper_case", "D.W 3F9800 4\r", "D.W 3F9800 4", "d.w 3f9800 4", ""},
    {"line_of_127_characters_runs", k127 + "\r", k127, k127, ""},
    {"erase_back_to_127_runs", k127 + "23\x7f\x7f\r", k127 + "23" + kErase + kErase, k127, ""},
    // No command runs.
    {"ctrl_c_abandons", "m 3f9800 ff\x03", "m 3f9800 ff^C", "", ""},
    {"line_of_128_characters_is_refused", k127 + "2\r", k127 + "2", "", kTooLong},
    {"eighty_values_are_refused", "m 3f9800" + times(" 01", 80) + "\r", "m 3f9800" + times(" 01", 80), "", kTooLong},
};

class Editing : public FlashMonitor, public testing::WithParamInterface<Keys> {
 protected:
  Bytes free_sram() {
    Bytes b(kFlashFreeEnd - kFlashFree);
    EXPECT_TRUE(s().m().read_memory(kFlashFree, b));
    return b;
  }
};
INSTANTIATE_TEST_SUITE_P(Keys, Editing, testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Editing, ShowsAndRunsWhatTheLineHolds) {
  const Keys& k = GetParam();
  const bool runs = !k.same.empty();
  std::string want = crlf(k.reply);
  Bytes after;
  if (runs) {
    want = crlf(s().reply(k.same));  // the plain line, from the same start
    after = free_sram();
    s().restart();
  }
  const Bytes before = free_sram();
  s().send(k.keys);
  EXPECT_EQ(s().read_until("\r\n> "), k.echo + "\r\n" + want + "> ");
  EXPECT_TRUE(free_sram() == (runs ? after : before));
}

TEST_F(FlashMonitor, TheLfOfACrLfPairGivesNoPrompt) {
  s().send("\r\n");
  EXPECT_EQ(s().read_until("> "), "\r\n> ");
  s().send("\n");  // a lone LF is a line end of its own
  EXPECT_EQ(s().read_until("> "), "\r\n> ");
}

// A block of commands pasted at the full line rate: the replies are those
// of the lines typed one by one, and no byte is lost.
class Pasted : public FlashMonitor, public testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(LineEnds, Pasted, testing::Values("\r", "\r\n", "\n"), [](const auto& info) {
  return std::string(info.param) == "\r" ? std::string("cr") : std::string(info.param) == "\n" ? "lf" : "crlf";
});

TEST_P(Pasted, BlockLosesNothing) {
  std::vector<std::string> lines;
  for (int i = 0; i < 16; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "m.w %x cafe%04x", 0x3FA800 + 4 * i, i + 1);
    lines.push_back(line);
  }
  lines.insert(lines.end(), {"d.w 3fa800 40", "c 3fa800 40", "x", "i"});
  std::string want, block;
  for (const std::string& line : lines) {
    want += line + "\r\n" + crlf(s().reply(line)) + "> ";
    block += line + GetParam();
  }
  s().restart();
  unsigned overruns = 0;
  s().m().set_notice_handler([&](Picos, std::string_view text) { overruns += text.find("overrun") != text.npos; });
  s().send(block, false);
  const std::string got = s().read_until(want.substr(want.size() - 40), 20 * want.size());
  s().m().set_notice_handler(nullptr);
  EXPECT_EQ(got, want);
  EXPECT_EQ(overruns, 0u);
}

// Ctrl-C flushes the input pasted ahead of it, complete lines included, as
// an interrupt key does; the line running when it came runs to its end,
// and what comes after it runs.
TEST_F(FlashMonitor, CtrlCPastedBehindLinesDropsThoseQueuedButNotTheOneRunning) {
  const std::string help = s().reply("h");
  s().restart();
  s().send("h\rm.b 3fd001 22\r\x03m.b 3fd002 33\r", false);
  EXPECT_EQ(unix_lines(s().read_until("m.b 3fd002 33\r\n> ", 20 * help.size())),
            "h\n" + help + "> ^C\n> m.b 3fd002 33\n> ");
  Bytes written(3);
  ASSERT_TRUE(s().m().read_memory(0x3FD000, written));
  EXPECT_EQ(written, (Bytes{0x00, 0x00, 0x33}));
}

// The buffer holds any paste of a few hundred bytes, however long the
// replies. A longer one whose replies run far behind overflows it: lines
// that lost input are refused, never run cut; every other line runs whole.
TEST_F(FlashMonitor, PastedBlockTooFarAheadRefusesTheLinesThatLostInput) {
  const std::string dump = s().reply("d 3f9800 40");
  s().restart();
  constexpr int kLines = 80;  // 960 bytes, with 25 times as much to reply
  std::string block;
  for (int i = 0; i < kLines; ++i) block += "d 3f9800 40\r";
  s().send(block, false);
  std::string out = unix_lines(s().run_for(2 * kLines * dump.size()));
  const std::string ran = "d 3f9800 40\n" + dump + "> ";
  const std::string lost = "\ninput lost (typed too far ahead), line not run\n> ";
  unsigned runs = 0, refused = 0;
  while (!out.empty()) {
    if (out.starts_with(ran)) {
      ++runs;
      out.erase(0, ran.size());
      continue;
    }
    const std::size_t end = out.find(lost);  // the echo of the part that came
    ASSERT_NE(end, std::string::npos) << "neither a whole reply nor a refusal: " << out;
    ++refused;
    out.erase(0, end + lost.size());
  }
  EXPECT_GE(refused, 1u);
  EXPECT_GE(runs, 2u);
  EXPECT_EQ(s().reply("d 3f9800 4"), "003F9800  00 00 00 00                                      ....\n");
}

// Ctrl-C stops d, c and f where they are; what was done stays done.
struct Long {
  const char* name;
  const char* line;
  unsigned frames;  // of work before the Ctrl-C; all of it takes far longer
};
void PrintTo(const Long& l, std::ostream* os) { *os << l.name; }
const Long kLong[] = {
    {"display", "d 0 70000", 200},
    {"crc", "c 0 70000", 20},
    {"fill", "f 3f9800 5800 5a", 2},
};

class Stopping : public FlashMonitor, public testing::WithParamInterface<Long> {};
INSTANTIATE_TEST_SUITE_P(Commands, Stopping, testing::ValuesIn(kLong),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Stopping, AtCtrlC) {
  const std::string line = GetParam().line;
  s().send(line + "\r");
  std::string out = s().run_for(line.size() + 2 + GetParam().frames);  // the paced line, its echo, some work
  s().send("\x03");
  out += s().read_until("\r\n> ", 200);  // at once, not after the work
  const std::size_t at = out.rfind("stopped at ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::uint32_t stop = std::stoul(out.substr(at + 11, 8), nullptr, 16);
  EXPECT_EQ(out.substr(at + 19), "\r\n> ");
  char text[32];
  switch (line[0]) {
    case 'd':
      // Shown whole up to the line before; d goes on from there.
      std::snprintf(text, sizeof text, "\r\n%08X  ", stop - 16);
      EXPECT_NE(out.find(text), std::string::npos) << out;
      s().send("d\r");
      out = s().run_for(100);
      s().send("\x03");
      out += s().read_until("\r\n> ", 200);
      std::snprintf(text, sizeof text, "d\r\n%08X  ", stop);
      EXPECT_TRUE(out.starts_with(text)) << out;
      break;
    case 'c':
      EXPECT_EQ(out.find("CRC-32"), std::string::npos);
      break;
    default: {
      ASSERT_GT(stop, kFlashFree);
      ASSERT_LT(stop, kFlashFreeEnd);
      Bytes sram(kFlashFreeEnd - kFlashFree);
      ASSERT_TRUE(s().m().read_memory(kFlashFree, sram));
      const std::size_t done = stop - kFlashFree;
      EXPECT_EQ(Bytes(sram.begin(), sram.begin() + done), Bytes(done, 0x5A));
      EXPECT_EQ(Bytes(sram.begin() + done, sram.end()), Bytes(sram.size() - done, 0));
    }
  }
  EXPECT_TRUE(s().reply("i").starts_with("IMMR")) << "the Ctrl-C was taken";
}

}  // namespace
}  // namespace montest

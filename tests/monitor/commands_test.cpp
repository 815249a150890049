// The monitor's commands as a user types them on SCI1 of monitor-flash:
// replies, refusals, and the accesses behind them.
#include <random>

#include "session.hpp"

namespace montest {
namespace {

constexpr char kHelp[] = "; h for help\n";

class Monitor : public FlashMonitor {
 protected:
  Bytes free_sram() {
    Bytes b(kFlashFreeEnd - kFlashFree);
    EXPECT_TRUE(s().m().read_memory(kFlashFree, b));
    return b;
  }
};

TEST_F(Monitor, BothImagesBootToTheBannerAndPrompt) {
  EXPECT_EQ(s().banner(), "\r\nMPC555 monitor 1.0, 20000000 Hz, free SRAM 003F9800-003FEFFF\r\n> ");
  Session ram("monitor-ram.elf");
  const std::uint32_t free = ram.m().addr_of("__LOAD_START");
  char range[40];
  std::snprintf(range, sizeof range, "%08X-003FEFFF", free);
  EXPECT_EQ(ram.banner(), std::string("\r\nMPC555 monitor 1.0, 20000000 Hz, free SRAM ") + range + "\r\n> ");
  EXPECT_GE(free, ram.m().addr_of("__DATA_ROM"));  // after the monitor's own image
}

TEST_F(Monitor, RepliesStartOnANewLineAndEndWithOne) {
  s().send("i\r");
  const std::string out = s().read_until("\r\n> ");
  EXPECT_TRUE(out.starts_with("i\r\nIMMR")) << out;
  // An empty line gives a new prompt; the LF of a CR LF pair gives none.
  s().send("\r\n");
  EXPECT_EQ(s().read_until("> "), "\r\n> ");
  s().send("\r");
  EXPECT_EQ(s().read_until("> "), "\r\n> ");
}

struct Case {
  const char* name;
  const char* setup;  // typed first, its reply ignored ("" for none)
  const char* line;
  const char* reply;  // exact; a trailing '*' matches any rest
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"empty_line", "", "", ""},
    {"help", "", "h", "numbers are hexadecimal; COUNT in bytes; .b .h .w: access width\n*"},
    {"question_mark_is_help", "", "?", "numbers are hexadecimal*"},
    {"info", "", "i",
     "IMMR      00000800\nclock     20000000 Hz\nflash     00000000-0006FFFF read only\n"
     "registers 002FC000-003F97FF\nSRAM      003F9800-003FFFFF\nfree      003F9800-003FEFFF for loaded programs\n"
     "monitor   003FF000-003FFFFF data, bss and stack\n"
     "vectors   00010000-00011FFF the monitor's: exceptions caught\nSYPCR     0000FF88 watchdog off\n"},
    {"display_bytes_with_text", "m 3f9800 41 42 7f 0 20 7e", "d 3f9800 8",
     "003F9800  41 42 7F 00 20 7E 00 00                          AB.. ~..\n"},
    {"display_two_lines", "m 3f9810 ff", "d 3f9808 10",
     "003F9808  00 00 00 00 00 00 00 00 FF 00 00 00 00 00 00 00  ................\n"},
    {"display_halfwords", "m.h 3f9800 1234 abcd", "d.h 3f9800 4", "003F9800  1234 ABCD\n"},
    {"display_words", "m.w 3f9800 deadbeef 1", "d.w 3f9800 8", "003F9800  DEADBEEF 00000001\n"},
    {"display_sci1_control", "", "d.h 305008 4", "00305008  0041 000C\n"},
    {"display_goes_on", "d 3f9800 10", "d", "003F9810  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"},
    {"display_default_count", "", "d.w 3f9800",
     "003F9800  00000000 00000000 00000000 00000000\n003F9810  00000000 00000000 00000000 00000000\n"
     "003F9820  00000000 00000000 00000000 00000000\n003F9830  00000000 00000000 00000000 00000000\n"},
    {"display_flash", "", "d.w 10100 4", "00010100  48001F00\n"},
    {"fill", "f 3f9801 3 5a", "d 3f9800 5", "003F9800  00 5A 5A 5A 00                                   .ZZZ.\n"},
    {"crc", "m 3f9800 31 32 33 34 35 36 37 38 39", "c 3f9800 9", "CRC-32 003F9800-003F9808: CBF43926\n"},
    {"modify_register", "m.h 30500a c", "d.h 30500a 2", "0030500A  000C\n"},
    // Refusals: one line naming the problem and the help command.
    {"unknown_command", "", "x", "unknown command: x; h for help\n"},
    {"unknown_long_command", "", "dump 0", "unknown command: dump; h for help\n"},
    {"unknown_width", "", "d.q 0", "unknown command: d.q; h for help\n"},
    {"width_on_fill", "", "f.h 3f9800 2 0", "unknown command: f.h; h for help\n"},
    {"not_a_number", "", "d 12g", "not a number: 12g; h for help\n"},
    {"prefix_is_not_a_number", "", "d 0x10", "not a number: 0x10; h for help\n"},
    {"nine_digits", "", "d 123456789", "not a number: 123456789; h for help\n"},
    {"too_many_display", "", "d 0 10 1", "too many arguments; h for help\n"},
    {"too_many_help", "", "h 1", "too many arguments; h for help\n"},
    {"too_many_info", "", "i x", "too many arguments; h for help\n"},
    {"too_many_load", "", "l 3f9800", "too many arguments; h for help\n"},
    {"too_many_go", "", "g 3f9800 1", "too many arguments; h for help\n"},
    {"too_many_crc", "", "c 0 1 2", "too many arguments; h for help\n"},
    {"too_many_fill", "", "f 3f9800 1 2 3", "too many arguments; h for help\n"},
    {"modify_without_value", "", "m 3f9800", "missing argument; h for help\n"},
    {"modify_without_address", "", "m.w", "missing argument; h for help\n"},
    {"fill_without_byte", "", "f 3f9800 10", "missing argument; h for help\n"},
    {"crc_without_count", "", "c 3f9800", "missing argument; h for help\n"},
    {"modify_bad_later_value", "", "m 3f9800 1 2 z", "not a number: z; h for help\n"},
    {"byte_too_large", "", "m 3f9800 1 100", "value too large for the width; h for help\n"},
    {"halfword_too_large", "", "m.h 3f9800 10000", "value too large for the width; h for help\n"},
    {"fill_byte_too_large", "", "f 3f9800 10 100", "value too large for a byte; h for help\n"},
    {"halfword_unaligned", "", "d.h 3f9801 2", "address not aligned to the width; h for help\n"},
    {"word_unaligned_write", "", "m.w 3f9802 1", "address not aligned to the width; h for help\n"},
    {"count_not_whole_words", "", "d.w 3f9800 6", "count not a multiple of the width; h for help\n"},
    {"display_count_zero", "", "d 3f9800 0", "count is 0; h for help\n"},
    {"fill_count_zero", "", "f 3f9800 0 1", "count is 0; h for help\n"},
    {"crc_count_zero", "", "c 3f9800 0", "count is 0; h for help\n"},
    {"display_wraps", "", "d ffffffff 2", "range wraps past FFFFFFFF; h for help\n"},
    {"fill_wraps", "", "f fffffff0 20 0", "range wraps past FFFFFFFF; h for help\n"},
    {"display_past_sram", "", "d 3ffff0 20", "range outside the chip's memory; h for help\n"},
    {"display_past_flash", "", "d 6fff0 20", "range outside the chip's memory; h for help\n"},
    {"crc_off_chip", "", "c 500000 10", "range outside the chip's memory; h for help\n"},
    {"modify_flash", "", "m 10000 1", "range in flash, which is read only here; h for help\n"},
    {"fill_flash", "", "f 0 100 ff", "range in flash, which is read only here; h for help\n"},
    {"modify_monitor_data", "", "m 3ff000 1", "range over the monitor's own memory; h for help\n"},
    {"modify_into_monitor_data", "", "m 3fefff 1 2", "range over the monitor's own memory; h for help\n"},
    {"fill_into_monitor_data", "", "f 3fe000 1001 0", "range over the monitor's own memory; h for help\n"},
    {"fill_monitor_stack", "", "f 3ffe00 200 0", "range over the monitor's own memory; h for help\n"},
    {"modify_off_chip", "", "m 200000 1", "range outside the registers and the free SRAM; h for help\n"},
    {"modify_across_registers_and_sram", "", "m 3f97ff 1 2", "range outside the registers and the free SRAM; h for help\n"},
    {"go_without_load", "", "g", "no program loaded: give an address; h for help\n"},
    {"registers_without_stop", "", "r", "no stopped program; h for help\n"},
    {"go_unaligned", "", "g 3f9802", "program address not word-aligned; h for help\n"},
    {"go_last_address", "", "g ffffffff", "program address not word-aligned; h for help\n"},
    {"go_into_registers", "", "g 305008", "range outside the free SRAM; h for help\n"},
    {"go_into_monitor_data", "", "g 3ff000", "range over the monitor's own memory; h for help\n"},
};

class Command : public Monitor, public testing::WithParamInterface<Case> {};
INSTANTIATE_TEST_SUITE_P(Lines, Command, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Command, RepliesAsListed) {
  const Case& c = GetParam();
  if (*c.setup != 0) {
    const std::string setup = s().reply(c.setup);
    EXPECT_EQ(setup.find(kHelp), std::string::npos) << c.setup << ": " << setup;
  }
  const bool refusal = std::string_view(c.reply).ends_with(kHelp);
  const Bytes before = free_sram();
  const std::string got = s().reply(c.line);
  const std::string_view want = c.reply;
  if (want.ends_with('*')) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
  if (refusal) {
    EXPECT_TRUE(free_sram() == before) << "a refused command changed the free SRAM";
  }
}

// Every read and write is one access of the chosen width.
TEST_F(Monitor, RegisterAccessesAreOneAccessOfTheWidth) {
  struct Log : mpc555::BusObserver {
    std::vector<std::pair<std::uint32_t, unsigned>> reads, writes;
    void on_access(const mpc555::BusEvent& e) override {
      if (e.addr == 0x305008 || e.addr == 0x30500A) (e.write ? writes : reads).push_back({e.addr, e.width});
    }
  } log;
  s().m().bus().add_observer(log);
  s().reply("d.h 305008 4");
  s().reply("m.h 30500a c");
  s().m().bus().remove_observer(log);
  using P = std::pair<std::uint32_t, unsigned>;
  EXPECT_EQ(log.reads, (std::vector<P>{{0x305008, 2}, {0x30500A, 2}}));
  EXPECT_EQ(log.writes, (std::vector<P>{{0x30500A, 2}}));
}

TEST_F(Monitor, CrcOfAllFreeSramMatchesTheHosts) {
  Bytes data(kFlashFreeEnd - kFlashFree);
  std::mt19937 rng(12);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  ASSERT_TRUE(s().m().write_memory(kFlashFree, data));
  char want[64];
  std::snprintf(want, sizeof want, "CRC-32 003F9800-003FEFFF: %08X\n", host_crc32(data));
  EXPECT_EQ(s().reply("c 3f9800 5800"), want);
}

}  // namespace
}  // namespace montest

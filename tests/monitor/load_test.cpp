// l and g: S-record files sent to the monitor as a host would send them,
// good and broken, the example program, and a load of all free SRAM back
// to back at the full line rate.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "models/board.hpp"
#include "models/sci.hpp"
#include "session.hpp"
#include "srec.hpp"

namespace montest {
namespace {

constexpr char kPrompt[] = "send S-records; Ctrl-C abandons\r\n";
constexpr std::uint32_t kAt = 0x3FA000;  // in the free SRAM of monitor-flash

Bytes ramp(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

class Load : public FlashMonitor {
 protected:

  // `l`, then the file; the reply after the load's own line.
  std::string load(const std::string& file, bool paced = true) {
    s().send("l\r");
    EXPECT_EQ(s().read_until(kPrompt), std::string("l\r\n") + kPrompt);
    s().send(file, paced);
    std::string out = s().read_until("\r\n> ", 2 * file.size() + 10'000);
    out.erase(out.size() - 2);
    return unix_lines(out);
  }
  Bytes memory(std::uint32_t addr, std::size_t n) {
    Bytes b(n);
    EXPECT_TRUE(s().m().read_memory(addr, b));
    return b;
  }
};

TEST_F(Load, GoodFileIsStoredAndSetsTheEntry) {
  const Bytes data = ramp(100, 7);
  EXPECT_EQ(load(srec_file(kAt, data, kAt + 4, 32)),
            "header test\nloaded 7 records, 100 bytes, 003FA000-003FA063, entry 003FA004\n");
  EXPECT_EQ(memory(kAt, 100), data);
  // S1 and S2 records, an S9 end, lines ended by LF only, and no header.
  const std::string file = srec(1, 0xA000, {}) + srec(2, 0x3FA100, {1, 2, 3}) + srec(6, 2, {}) + srec(9, 0x1234, {});
  std::string lf;
  for (char c : file)
    if (c != '\r') lf += c;
  EXPECT_EQ(load(lf), "loaded 4 records, 3 bytes, 003FA100-003FA102, entry 00001234\n");
  EXPECT_EQ(memory(0x3FA100, 3), (Bytes{1, 2, 3}));
}

struct Broken {
  const char* name;
  std::string bad;     // a record between two good ones
  const char* reason;  // of record #3 (S0, good S3, this one)
};
void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

const Broken kBroken[] = {
    {"bad_checksum", srec(3, kAt + 0x100, ramp(16), 0, 1), "bad checksum"},
    {"count_too_large", srec(3, kAt + 0x100, ramp(16), 1), "wrong length"},
    {"count_too_small", srec(3, kAt + 0x100, ramp(16), -1), "wrong length"},
    {"odd_digits", "S3090003FA1000112233445\r\n", "wrong length"},
    {"count_below_address", srec(3, 0, {}, -2), "wrong length"},
    {"not_hex", "S30900" "3FA100" "0011223G44\r\n", "not a hexadecimal digit"},
    {"unknown_type", srec(4, 0, {1}), "unknown record type"},
    {"not_a_record", "hello\r\n", "not an S-record"},
    {"over_monitor_data", srec(3, 0x3FEFF0, ramp(32)), "range over the monitor's own memory"},
    {"over_monitor_stack", srec(3, 0x3FFF00, ramp(16)), "range over the monitor's own memory"},
    {"into_flash", srec(3, 0x10000, ramp(16)), "range in flash, which is read only here"},
    {"into_registers", srec(3, 0x305008, {0, 0x41}), "range outside the free SRAM"},
    {"wraps", srec(3, 0xFFFFFFF0, ramp(32)), "range wraps past FFFFFFFF"},
    {"longer_than_any_count", srec(3, kAt + 0x100, ramp(252)), "wrong length"},
    {"data_on_end_record", srec(5, 2, {1}), "wrong length"},
};

class BrokenFile : public Load, public testing::WithParamInterface<Broken> {};
INSTANTIATE_TEST_SUITE_P(Records, BrokenFile, testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BrokenFile, IsReportedAndLeavesNoEntry) {
  const Broken& c = GetParam();
  EXPECT_EQ(load(srec(0, 0, {}) + srec(3, kAt, ramp(16)) + c.bad + srec(3, kAt + 16, ramp(16, 16)) + srec(7, kAt, {})),
            std::string("load failed: 1 bad of 5 records, first #3: ") + c.reason + "; no entry\n");
  EXPECT_EQ(memory(kAt, 32), ramp(32)) << "the good records are stored";
  EXPECT_EQ(memory(kAt + 0x100, 16), Bytes(16, 0)) << "the bad one is not";
  EXPECT_EQ(s().reply("g"), "no program loaded: give an address; h for help\n");
}

TEST_F(Load, BadCountAndManyBadRecords) {
  EXPECT_EQ(load(srec(3, kAt, {1}) + srec(3, kAt + 1, {2}) + srec(5, 3, {}) + srec(7, kAt, {})),
            "load failed: 1 bad of 4 records, first #3: count record does not match the data records; no entry\n");
  EXPECT_EQ(load(srec(3, kAt, {1}, 0, 1) + "xyz\r\n" + srec(3, kAt, {1}) + srec(8, kAt, {}, 0, 5)),
            "load failed: 3 bad of 4 records, first #1: bad checksum; no entry\n");
}

TEST_F(Load, FailedLoadUnsetsTheEntryOfTheOneBefore) {
  load(srec_file(kAt, ramp(8), kAt));
  load(srec(3, 0x10000, {1}) + srec(7, kAt, {}));
  EXPECT_EQ(s().reply("g"), "no program loaded: give an address; h for help\n");
}

TEST_F(Load, CtrlCAbandonsAndSaysWhatCameBefore) {
  EXPECT_EQ(load(srec(0, 0, {'x'}) + srec(3, kAt, ramp(4)) + "\x03"),
            "header x\nload abandoned after 2 records; no entry\n");
  EXPECT_EQ(s().reply("g"), "no program loaded: give an address; h for help\n");
  EXPECT_EQ(s().reply("d 3fa000 4"), "003FA000  00 01 02 03                                      ....\n");
  // Within a record too; refused records are named.
  EXPECT_EQ(load(srec(3, kAt, {1}, 0, 1) + "S3090003FA" + "\x03"),
            "load abandoned after 1 record, 1 bad, first #1: bad checksum; no entry\n");
}

TEST_F(Load, CountsAreInTheSingular) {
  EXPECT_EQ(load(srec(3, kAt, {9}) + srec(7, kAt, {})), "loaded 2 records, 1 byte, 003FA000-003FA000, entry 003FA000\n");
  EXPECT_EQ(load(srec(9, 0x1234, {})), "loaded 1 record, 0 bytes, entry 00001234\n");
  EXPECT_EQ(load("x\r" + srec(9, 0x1234, {})), "load failed: 1 bad of 2 records, first #1: not an S-record; no entry\n");
}

// A file without end record (srec_cat writes none without a start
// address) ends after a second of silence, stored but without an entry;
// what is typed next is a command again.
TEST_F(Load, FileWithoutEndRecordEndsAfterASecondOfSilence) {
  s().send("l\r");
  s().read_until(kPrompt);
  const std::string file = srec(0, 0, {'n'}) + srec(3, kAt, ramp(40)) + srec(3, kAt + 40, ramp(8, 40));
  Picos last_in = 0, first_out = 0;
  s().m().board().sci(1).set_frame_handler([&](const mpc555::SciFrame& f) {
    if (f.line == mpc555::SciFrame::Line::Rx) last_in = f.end();
    if (f.line == mpc555::SciFrame::Line::Tx && first_out == 0) first_out = f.start;
  });
  s().send(file);
  const std::string out = s().read_until("\r\n> ", 1500);
  s().m().board().sci(1).set_frame_handler(nullptr);
  EXPECT_EQ(unix_lines(out), "header n\nloaded 3 records, 48 bytes, 003FA000-003FA02F; no end record; no entry\n> ");
  const double silence = static_cast<double>(first_out - last_in) / mpc555::kPicosPerSecond;
  EXPECT_GT(silence, 1.0);
  EXPECT_LT(silence, 1.01);
  EXPECT_EQ(memory(kAt, 48), ramp(48));
  EXPECT_EQ(s().reply("g"), "no program loaded: give an address; h for help\n");
  EXPECT_EQ(s().reply("c 3fa000 30"), "CRC-32 003FA000-003FA02F: " + [] {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X\n", host_crc32(ramp(48)));
    return std::string(crc);
  }());
  // With bad records, the load fails; silence before the first record is
  // no end: the sender may not have started.
  EXPECT_EQ(load(srec(3, kAt, {1}, 0, 1)), "load failed: 1 bad of 1 record, first #1: bad checksum; no end record; no entry\n");
}

// The counters are as wide as any load can make them: 65,536 bad lines
// are 65,536 bad records, and the load fails.
TEST_F(Load, SixtyFiveThousandBadLinesFailTheLoad) {
  std::string file;
  for (int i = 0; i < 65536; ++i) file += "x\r";
  EXPECT_EQ(load(file + "S705003FD000EB\r", false),
            "load failed: 65536 bad of 65537 records, first #1: not an S-record; no entry\n");
  EXPECT_EQ(s().reply("g"), "no program loaded: give an address; h for help\n");
}

// 70,000 data records: counted exactly, and a count record must say the
// exact number (S6 holds it, S5 cannot).
TEST_F(Load, SeventyThousandRecordsAndTheirCount) {
  s().send("l\r");
  s().read_until(kPrompt);
  std::string file;
  for (int i = 0; i < 70000; ++i) file += srec(1, 0, {});
  s().send(file, false);
  s().run_for(70000 * 12 + 10);
  const auto before_count = s().m().snapshot();
  struct Count {
    std::string record;
    const char* reply;
  };
  const Count counts[] = {
      {srec(6, 70000, {}), "loaded 70002 records, 0 bytes, entry 003FD000\n"},
      {srec(5, 70000 & 0xFFFF, {}),
       "load failed: 1 bad of 70002 records, first #70001: count record does not match the data records; no entry\n"},
  };
  for (const Count& c : counts) {
    s().m().restore(*before_count);
    s().send(c.record + srec(7, 0x3FD000, {}));
    EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), std::string(c.reply) + "> ") << c.record;
  }
}

TEST_F(Load, ExampleProgramRunsThroughTheTable) {
  const std::string file = read_file(std::string(MPC555_IMAGE_DIR) + "/example-app.srec");
  EXPECT_TRUE(file.starts_with(srec(0, 0, Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '-', 'a', 'p', 'p', '.', 'e', 'l', 'f'})));
  const std::string loaded = load(file);
  EXPECT_TRUE(loaded.starts_with("header example-app.elf\nloaded ")) << loaded;
  EXPECT_TRUE(loaded.ends_with(", entry 003FD000\n")) << loaded;
  EXPECT_EQ(s().reply("g"), "hello from the example program, monitor table version 2\nreturned 0000002A\n");
  EXPECT_EQ(s().reply("g 3fd000"), "hello from the example program, monitor table version 2\nreturned 0000002A\n");
}

// The monitor's reads of the receive data register against the frames'
// ends: how long each byte waited, and whether any was overrun.
// Busy: from a read to the next status poll, the work done per byte.
struct Latency : mpc555::BusObserver {
  std::vector<Picos> frame_end, read_at;
  Picos busy = 0;
  bool polled = true;
  unsigned overruns = 0;
  void on_access(const mpc555::BusEvent& e) override {
    if (e.write) return;
    if (e.addr == 0x30500E) {
      read_at.push_back(e.time);
      polled = false;
    } else if (e.addr == 0x30500C && !polled) {
      busy = std::max(busy, e.time - read_at.back());
      polled = true;
    }
  }
};

// Data bytes a record: the bench's, what `objcopy --srec-len 64` and
// `srec_cat -obs=64` write, and the most an S3 record holds (count 255).
class LineRateLoad : public Load, public testing::WithParamInterface<unsigned> {};
INSTANTIATE_TEST_SUITE_P(RecordLengths, LineRateLoad, testing::Values(32u, 64u, 250u),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

TEST_P(LineRateLoad, AllFreeSramWithoutOverrun) {
  Bytes data(kFlashFreeEnd - kFlashFree);
  std::mt19937 rng(555);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const unsigned per_record = GetParam();
  const std::string file = srec_file(kFlashFree, data, kFlashFree, per_record);
  const std::size_t records = 3 + (data.size() + per_record - 1) / per_record;  // S0, S3s, S5, S7

  // The generator checked by a real tool: objcopy reads the file back.
  const auto dir = std::filesystem::temp_directory_path() / ("montest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "all.srec", std::ios::binary) << file; }
  const std::string cmd = std::string(MPC555_OBJCOPY) + " -I srec -O binary " + (dir / "all.srec").string() + " " +
                          (dir / "all.bin").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string bin = read_file((dir / "all.bin").string());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(Bytes(bin.begin(), bin.end()) == data);

  Latency lat;
  auto& sci = s().m().board().sci(1);
  sci.set_frame_handler([&](const mpc555::SciFrame& f) {
    if (f.line == mpc555::SciFrame::Line::Rx) lat.frame_end.push_back(f.end());
  });
  s().m().set_notice_handler([&](Picos, std::string_view text) {
    if (text.find("overrun") != std::string_view::npos) ++lat.overruns;
  });
  s().send("l\r");
  s().read_until(kPrompt);
  lat.frame_end.clear();
  s().m().bus().add_observer(lat);
  const Picos start = s().m().now();
  s().send(file, false);
  std::string out = s().read_until("\r\n> ", 2 * file.size());
  const Picos took = s().m().now() - start;
  s().m().bus().remove_observer(lat);
  sci.set_frame_handler(nullptr);
  s().m().set_notice_handler(nullptr);

  EXPECT_EQ(unix_lines(out), "header test\nloaded " + std::to_string(records) +
                                 " records, 22528 bytes, 003F9800-003FEFFF, entry 003F9800\n> ");
  EXPECT_EQ(lat.overruns, 0u);
  ASSERT_EQ(lat.read_at.size(), file.size());
  ASSERT_EQ(lat.frame_end.size(), file.size());
  // Each byte must be read before the next one's frame ends, one frame
  // time after its own. The last one has no successor to wait for.
  Picos worst = 0;
  for (std::size_t i = 0; i + 1 < file.size(); ++i) {
    ASSERT_GE(lat.read_at[i], lat.frame_end[i]) << "byte " << i << " read before it arrived";
    ASSERT_LT(lat.read_at[i], lat.frame_end[i + 1]) << "byte " << i << " still unread when the next arrived";
    worst = std::max(worst, lat.read_at[i] - lat.frame_end[i]);
  }
  const double hz = static_cast<double>(s().m().system_hz()) / mpc555::kPicosPerSecond;
  std::printf("line-rate load of %u-byte records: %zu bytes on the line in %.3f s, worst wait %.0f, longest work after a read %.0f, "
              "frame %.0f clocks\n",
              per_record, file.size(), static_cast<double>(took) / mpc555::kPicosPerSecond, worst * hz, lat.busy * hz,
              s().frame_time() * hz);

  char want[64];
  std::snprintf(want, sizeof want, "CRC-32 003F9800-003FEFFF: %08X\n", host_crc32(data));
  EXPECT_EQ(s().reply("c 3f9800 5800"), want);
}

}  // namespace
}  // namespace montest

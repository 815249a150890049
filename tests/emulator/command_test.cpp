// The mpc555-emu command as a user runs it: refusals, exit codes, paced
// console input, the trace, the VCD, the pseudo-terminal and the terminal
// (the command under --gdb is tested with the stub, in tests/gdb).
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "files.hpp"
#include "trace/trace_writer.hpp"
#include "util/hex.hpp"
#include "guest.hpp"
#include "process.hpp"

namespace emutest {
namespace {

const std::string kLib = guest_path("guest-lib.elf");
const std::string kConsole = guest_path("guest-console.elf");
const std::string kFlash = guest_path("guest-flash.elf");

std::string address(const std::string& symbol) {
  static const auto image = guest_image("guest-lib.elf");
  return mpc555::hex32(image->find(symbol)->addr);
}

std::string temp_file(const std::string& name, const std::string& content = "") {
  const auto path = std::filesystem::temp_directory_path() / ("mpc555-emu-test-" + std::to_string(::getpid()) + "-" + name);
  if (!content.empty()) std::ofstream(path) << content;
  return path.string();
}

using mpc555::support::read_file;

// ---- refusals ----------------------------------------------------------------

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* says;
  int code = 2;  // 1 where the emulator could not write its records
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

// Stand-ins for files made for the case: a text file, a named pipe, and
// one path that does not exist yet in two spellings.
constexpr const char* kTextFile = "@text-file";
constexpr const char* kFifo = "@fifo";
constexpr const char* kNewFile = "@new-file";
constexpr const char* kNewFileAgain = "@new-file-again";

TEST_P(RefusalTest, OneClearLineAndExitCode) {
  std::vector<std::string> args = GetParam().args;
  std::vector<std::string> made;
  const std::string fresh = temp_file("fresh.txt");
  for (auto& a : args) {
    if (a == kTextFile) made.push_back(a = temp_file("text.elf", "not an ELF file\n"));
    if (a == kFifo) {
      a = temp_file("fifo.elf");
      ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
      made.push_back(a);
    }
    if (a == kNewFile) a = fresh;
    if (a == kNewFileAgain) {
      const auto p = std::filesystem::path(fresh);
      a = (p.parent_path() / "." / p.filename()).string();
    }
  }
  const Result r = run_emu(args);
  for (const auto& path : made) std::filesystem::remove(path);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(r.code, GetParam().code) << r.err;
  EXPECT_EQ(line_count(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        Refusal{"no_image", {}, "image is required"},
        Refusal{"unknown_option", {"--bogus", kLib}, "--bogus"},
        Refusal{"missing_file", {"/nonexistent/none.elf"}, "/nonexistent/none.elf: "},
        Refusal{"text_file", {kTextFile}, "text.elf: "},
        Refusal{"duration_without_unit", {"--max-time", "5", kLib}, "--max-time '5': needs a unit"},
        Refusal{"unknown_unit", {"--max-time", "5min", kLib}, "unknown unit"},
        Refusal{"fill_too_large", {"--fill", "300", kLib}, "--fill '300'"},
        Refusal{"unaligned_pc", {"--pc", "0x3FA002", kLib}, "not a multiple of 4"},
        Refusal{"watchdog_mode", {"--watchdog", "maybe", kLib}, "--watchdog"},
        Refusal{"zero_oscillator", {"--osc", "0", kLib}, "--osc"},
        Refusal{"fifo_image", {kFifo}, "fifo.elf: not a regular file"},
        Refusal{"trace_over_image", {"--trace", kTextFile, kTextFile}, "text.elf' is the same file as the image"},
        Refusal{"vcd_over_image", {"--vcd", kTextFile, kTextFile}, "text.elf' is the same file as the image"},
        Refusal{"trace_and_vcd_one_file", {"--trace", kNewFile, "--vcd", kNewFileAgain, kLib},
                "fresh.txt' is the same file as --trace"},
        Refusal{"trace_on_console_output", {"--trace", "/dev/stdout", kLib}, "standard output (SCI1) is the same file"},
        Refusal{"trace_empty_name", {"--trace", "", kLib}, "--trace: needs a file name"},
        Refusal{"vcd_empty_name", {"--vcd", "", kLib}, "--vcd: needs a file name"},
        Refusal{"trace_not_creatable", {"--trace", "/nonexistent/trace.txt", kLib},
                "error: /nonexistent/trace.txt: cannot write the trace: No such file or directory", 1},
        Refusal{"vcd_not_creatable", {"--vcd", "/nonexistent/w.vcd", kLib},
                "error: /nonexistent/w.vcd: cannot write the VCD: No such file or directory", 1},
        // Only the last flush and the close meet the full disk here.
        Refusal{"trace_disk_full", {"--trace", "/dev/full", "--max-instructions", "100", "--pc", address("spin"), kLib},
                "error: /dev/full: cannot write the trace: No space left on device", 1},
        Refusal{"vcd_disk_full", {"--vcd", "/dev/full", "--max-instructions", "100", "--pc", address("spin"), kLib},
                "error: /dev/full: cannot write the VCD: No space left on device", 1},
        Refusal{"immr_moved", {"--pc", address("prog_immr_isb"), kLib}, "ISB 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Command, Version) {
  const Result r = run_emu({"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("mpc555-emu [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

TEST(Command, HelpExplainsEveryOptionAndTheExitCodes) {
  const Result r = run_emu({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* option : {"--fill", "--pc", "--osc", "--watchdog", "--sypcr", "--trace", "--trace-format", "--vcd",
                             "--max-time", "--max-instructions", "--pty", "--sci2", "--gdb", "--gdb-detach", "Ctrl-]"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(r.out.find("0: a free port"), std::string::npos);
  for (const char* code : {"0  the run ended normally", "1  the emulator itself failed", "2  bad usage", "3  bus error or width fault",
                           "4  watchdog timeout", "5  a CPU exception"}) {
    EXPECT_NE(r.out.find(code), std::string::npos) << code;
  }
}

// ---- how runs end --------------------------------------------------------------

struct Ending {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string pattern;  // regex on standard error
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class EndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(EndingTest, ExitCodeAndOneLineOnStandardError) {
  const Result r = run_emu(GetParam().args, "", true);
  EXPECT_EQ(r.code, GetParam().code) << r.err;
  EXPECT_EQ(line_count(r.err), 1u) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(GetParam().pattern))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndingTest,
    ::testing::Values(
        Ending{"time_bound", {"--max-time", "150ms", "--pc", address("wait_service"), kLib}, 0,
               "^mpc555-emu: time limit reached at 0\\.150000 s \\(3000000 instructions"},
        Ending{"instruction_bound", {"--max-instructions", "1000", "--pc", address("spin"), kLib}, 0,
               "instruction limit reached at 0\\.000050 s \\(1000 instructions"},
        Ending{"bus_error", {"--pc", address("prog_bus_error"), kLib}, 3,
               "bus error: write of 2 bytes at 0x00500000 \\(pc 0x003FA[0-9A-F]{3}\\)"},
        Ending{"width_fault", {"--pc", address("prog_width_fault"), kLib}, 3,
               "width fault: read of 1 byte at 0x0030500C \\(pc 0x003FA[0-9A-F]{3}\\): SC1SR is a 16-bit register"},
        Ending{"watchdog", {"--sypcr", "0x00100005", "--pc", address("wait_noservice"), kLib}, 4,
               "watchdog timeout at pc 0x003FA[0-9A-F]{3} after 0\\.001638 s"},
        Ending{"watchdog_reset", {"--watchdog", "reset", "--sypcr", "0x00100005", "--max-time", "10ms", "--pc",
                                  address("wait_noservice"), kLib}, 0, "time limit reached"},
        Ending{"illegal_instruction", {"--pc", address("illegal"), kLib}, 5,
               "unserved CPU exception: illegal instruction 0x00000000 at pc " + address("illegal")},
        Ending{"flash_image_from_its_reset_slot", {"--max-time", "5ms", kFlash}, 0, "time limit reached"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- console -------------------------------------------------------------------

// Scripted input loses nothing: each byte reaches the firmware after it
// took the one before; the run ends when input has ended and output drained.
TEST(Console, PacedInputFromAPipe) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  text += "\r\n";
  const Result r = run_emu({kConsole}, text);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hi\r\n" + text);
  EXPECT_NE(r.err.find("input ended and output drained"), std::string::npos) << r.err;
}

TEST(Console, NoInputEndsAfterTheGreeting) {
  const Result r = run_emu({kConsole});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hi\r\n");
}

// ---- trace and VCD ---------------------------------------------------------------

TEST(Trace, TableHasOneRowPerAccessWithTimePcAndRegister) {
  const std::string path = temp_file("trace.txt");
  const Result r = run_emu({"--trace", path, "--max-time", "3ms", kFlash});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(read_file(path));
  std::string line;
  std::vector<std::vector<std::string>> rows;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cols(line);
    std::vector<std::string> row;
    for (std::string c; cols >> c;) row.push_back(c);
    rows.push_back(row);
  }
  // IMMR, BBCMCR, SCC1R0, SCC1R1, SC1DR: time_us pc rw addr width value name
  ASSERT_EQ(rows.size(), 5u);
  const char* names[] = {"IMMR", "BBCMCR", "SCC1R0", "SCC1R1", "SC1DR"};
  const char* addrs[] = {"spr638", "spr560", "0x00305008", "0x0030500A", "0x0030500E"};
  const char* values[] = {"0xFFF00800", "0x00000000", "0x00000041", "0x0000000C", "0x00000046"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), 7u);
    EXPECT_TRUE(std::regex_match(rows[i][0], std::regex("[0-9]+\\.[0-9]{6}")));
    EXPECT_TRUE(std::regex_match(rows[i][1], std::regex("0x0001[0-9A-F]{4}")));
    EXPECT_EQ(rows[i][2], "W");
    EXPECT_EQ(rows[i][3], addrs[i]);
    EXPECT_EQ(rows[i][4], i < 2 ? "4" : "2");
    EXPECT_EQ(rows[i][5], values[i]);
    EXPECT_EQ(rows[i][6], names[i]);
  }
  std::filesystem::remove(path);
}

TEST(Trace, FormatFromTheFileName) {
  using F = mpc555::TraceWriter::Format;
  const std::pair<const char*, F> cases[] = {
      {"t.jsonl", F::Json}, {"T.JSONL", F::Json}, {"t.Json", F::Json}, {"dir.json/t", F::Table},
      {"t.txt", F::Table},  {"jsonl", F::Table},  {"t.jsonl.txt", F::Table},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(mpc555::TraceWriter::format_for(path), format) << path;
}

TEST(Trace, JsonLinesWithSkippedPassesAndFaults) {
  const std::string path = temp_file("trace.jsonl");
  const Result r = run_emu({"--trace", path, "--sypcr", "0", "--pc", address("prog_bus_error"), kLib});
  ASSERT_EQ(r.code, 3) << r.err;
  const std::string trace = read_file(path);
  EXPECT_NE(trace.find("\"addr\":\"0x00500000\",\"width\":2,\"value\":\"0x00000000\",\"reg\":\"\",\"status\":\"bus-error\"}"),
            std::string::npos)
      << trace;
  std::filesystem::remove(path);
  const std::string idle = temp_file("idle.jsonl");
  ASSERT_EQ(run_emu({"--trace", idle, kConsole}, "x").code, 0);
  const std::string t = read_file(idle);
  std::istringstream lines(t);
  std::size_t skips = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    skips += line.find("\"idle\":{\"passes\":") != std::string::npos;
  }
  EXPECT_GT(skips, 0u);
  std::filesystem::remove(idle);
}

// A value-change dump decoded as a UART would: 8N1, LSB first, idle high.
std::map<std::string, std::string> decode_vcd(const std::string& text, Picos bit) {
  std::map<std::string, std::string> ids;  // identifier -> scope.name
  std::map<std::string, std::vector<std::pair<Picos, bool>>> changes;
  std::istringstream in(text);
  std::string tok, scope;
  Picos now = 0, tick = 0;
  while (in >> tok) {
    if (tok == "$timescale") {
      std::string ts;
      in >> ts;
      const std::size_t unit = ts.find_first_not_of("0123456789");
      const std::map<std::string, Picos> ps = {{"ps", 1}, {"ns", 1'000}, {"us", 1'000'000}};
      tick = std::stoull(ts.substr(0, unit)) * ps.at(ts.substr(unit));
    } else if (tok == "$scope") {
      in >> tok >> scope;
    } else if (tok == "$var") {
      std::string type, width, id, name;
      in >> type >> width >> id >> name;
      ids[id] = scope + "." + name;
    } else if (tok[0] == '#') {
      now = std::stoull(tok.substr(1)) * tick;
    } else if ((tok[0] == '0' || tok[0] == '1') && tok.size() > 1) {
      changes[tok.substr(1)].emplace_back(now, tok[0] == '1');
    }
  }
  std::map<std::string, std::string> bytes;
  for (const auto& [id, list] : changes) {
    auto level = [&](Picos t) {
      bool v = true;
      for (const auto& [at, l] : list) {
        if (at > t) break;
        v = l;
      }
      return v;
    };
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].second) continue;  // a falling edge: a start bit
      const Picos start = list[i].first;
      std::uint8_t b = 0;
      for (int n = 0; n < 8; ++n) b |= static_cast<std::uint8_t>(level(start + bit * (n + 1) + bit / 2)) << n;
      EXPECT_TRUE(level(start + bit * 9 + bit / 2)) << "stop bit of " << ids[id];
      out += static_cast<char>(b);
      // Skip the edges inside this frame.
      while (i + 1 < list.size() && list[i + 1].first < start + bit * 10) ++i;
    }
    bytes[ids[id]] = out;
  }
  return bytes;
}

TEST(Vcd, DecodesToTheBytesOnTheLines) {
  const std::string path = temp_file("lines.vcd");
  const Result r = run_emu({"--vcd", path, kConsole}, "Ok\x80");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = decode_vcd(read_file(path), 2080 * kCycle20MHz);
  EXPECT_EQ(lines.at("board.sci1_txd"), "hi\r\nOk\x80");
  EXPECT_EQ(lines.at("board.sci1_rxd"), "Ok\x80");
  EXPECT_EQ(lines.at("board.sci2_txd"), "");  // SCI2 stays idle
  std::filesystem::remove(path);
}

// A run that ends while the transmitter holds bytes (one frame on the
// line, one byte waiting behind it) lets them finish: both reach standard
// output and the VCD, and the end line still tells when the core stopped.
TEST(Ending, BytesInTheTransmitterFinishOnTheLine) {
  const std::vector<std::string> bounds[] = {{"--max-time", "100us"}, {"--max-instructions", "100"}};
  const char* stops[] = {"time limit reached at 0.000100 s", "instruction limit reached at 0.000005 s"};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    SCOPED_TRACE(stops[i]);
    const std::string path = temp_file("in-flight.vcd");
    std::vector<std::string> args = bounds[i];
    for (const std::string& a : {std::string("--vcd"), path, kConsole}) args.push_back(a);
    const Result r = run_emu(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hi");
    EXPECT_EQ(r.err.rfind(std::string("mpc555-emu: ") + stops[i], 0), 0u) << r.err;
    EXPECT_EQ(decode_vcd(read_file(path), 2080 * kCycle20MHz).at("board.sci1_txd"), "hi");
    std::filesystem::remove(path);
  }
}

// ---- pseudo-terminal and terminal ---------------------------------------------------

// mpc555-emu with the given descriptors as standard input, output and error.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    exec_emu(args);
  }
  return pid;
}

// Output whose reader goes away, or that cannot be written at all, ends
// the run, as it ends other filters, while input keeps coming.
TEST(Output, ClosedOrFailedStandardOutputEndsTheRun) {
  struct Case {
    const char* name;
    bool closed_pipe;  // else /dev/full
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"reader_gone", true, 128 + SIGPIPE, "mpc555-emu: standard output closed at "},
      {"disk_full", false, 1, "mpc555-emu: error: standard output: No space left on device at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Child child(spawn({kConsole}, in[0], c.closed_pipe ? out[1] : full, err[1]));
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(full);
    // Echoed input for as long as the run takes; the pipe stays open.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    const std::string keys(65536, 'k');
    [[maybe_unused]] const auto written = ::write(in[1], keys.data(), keys.size());
    if (c.closed_pipe) {
      EXPECT_EQ(read_until(out[0], "hi\r\nkk").substr(0, 6), "hi\r\nkk");
    }
    ::close(out[0]);
    EXPECT_EQ(child.wait(), c.code);
    EXPECT_NE(read_until(err[0], "\n").find(c.says), std::string::npos);
    ::close(in[1]);
    ::close(err[0]);
  }
}

TEST(Pty, PrintsItsPathWithMode0600AndCarriesTheConsole) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(MPC555_EMU, MPC555_EMU, "--pty", "--max-time", "60s", kConsole.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  Child child(pid);
  const std::string banner = read_until(err[0], "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("SCI1 on (/dev/pts/[0-9]+)"))) << banner;
  struct stat st {};
  ASSERT_EQ(::stat(m[1].str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int tty = ::open(m[1].str().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  EXPECT_EQ(read_until(tty, "hi\r\n"), "hi\r\n");
  ASSERT_EQ(::write(tty, "pq", 2), 2);
  EXPECT_EQ(read_until(tty, "pq"), "pq");
  ::close(tty);
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_NE(read_until(err[0], "quit"), "");
  ::close(err[0]);
}

// On a terminal the console is raw, Ctrl-] quits, the terminal gets its
// mode back, and the summary does not run on from the firmware's text.
TEST(Terminal, RawWhileRunningCtrlBracketQuitsModeRestored) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(MPC555_EMU, MPC555_EMU, kConsole.c_str(), nullptr);
    ::_exit(127);
  }
  Child child(pid);
  std::string out = read_until(master, "hi\r\n");
  ASSERT_NE(out.find("hi\r\n"), std::string::npos) << out;
  termios raw{};
  ASSERT_EQ(::tcgetattr(master, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << "not raw while running";
  ASSERT_EQ(::write(master, "\x03z", 2), 2);  // Ctrl-C goes to the firmware as a byte
  out = read_until(master, "z");
  EXPECT_NE(out.find("\x03z"), std::string::npos) << out;
  ASSERT_EQ(::write(master, "\x1d", 1), 1);
  const std::string rest = read_until(master, "quit");
  // The firmware's last byte ("z") ended no line: the summary starts a new one.
  const auto at = (out + rest).find("mpc555-emu: quit");
  ASSERT_NE(at, std::string::npos) << rest;
  EXPECT_EQ((out + rest)[at - 1], '\n') << out + rest;
  EXPECT_EQ(child.wait(), 0);
  termios after{};
  if (::tcgetattr(master, &after) == 0) {
    EXPECT_NE(after.c_lflag & ICANON, 0u) << "terminal left raw";
  }
  ::close(master);
}

// Scripted input, output on a terminal that standard error shares: the
// end line starts on a line of its own where the firmware's text stopped
// in mid-line, and leaves no empty line where it did not.
TEST(Terminal, EndLineAfterPipedInputStartsOnAFreshLine) {
  struct Case {
    const char* input;
    const char* before;  // what the terminal shows before "mpc555-emu: "
  };
  for (const Case& c : {Case{"ab", "hi\r\nab\n"}, Case{"ab\r\n", "hi\r\nab\r\n"}}) {
    SCOPED_TRACE(c.input);
    int master = -1, slave = -1, in[2];
    termios raw{};
    ::cfmakeraw(&raw);  // the bytes as written, no line-end mapping
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    Child child(spawn({kConsole}, in[0], slave, slave));
    ::close(in[0]);
    ::close(slave);
    ASSERT_EQ(::write(in[1], c.input, std::strlen(c.input)), static_cast<ssize_t>(std::strlen(c.input)));
    ::close(in[1]);
    const std::string out = read_until(master, "drained");
    EXPECT_EQ(child.wait(), 0);
    ::close(master);
    EXPECT_EQ(out.rfind(std::string(c.before) + "mpc555-emu: input ended and output drained", 0), 0u) << out;
  }
}

// mpc555-emu on a pseudo-terminal as a shell runs a job: a session whose
// leader waits for the job, the job in a process group of its own in the
// foreground. So job-control stops work (they are void in a group without
// a parent in its session), and the test keeps the terminal open to read
// its mode at any time.
class TerminalJob {
 public:
  explicit TerminalJob(const std::vector<std::string>& args) {
    int slave = -1, report[2];
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    char name[64];
    ::ttyname_r(slave, name, sizeof name);
    tty_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    const pid_t leader = ::fork();
    if (leader == 0) {
      ::setsid();
      ::close(master_);
      ::ioctl(slave, TIOCSCTTY, 0);
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(slave, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        for (int fd : {0, 1, 2}) ::dup2(slave, fd);
        ::close(slave);
        exec_emu(args);
      }
      ::setpgid(job, job);
      [[maybe_unused]] const auto n = ::write(report[1], &job, sizeof job);
      int status = 0;
      while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(slave);
    ::close(report[1]);
    leader_ = std::make_unique<Child>(leader);
    if (::read(report[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
    ::close(report[0]);
  }
  ~TerminalJob() {
    if (job_ > 0) ::kill(job_, SIGKILL);
    leader_.reset();
    if (tty_ >= 0) ::close(tty_);
    if (master_ >= 0) ::close(master_);
  }
  bool raw() const {
    termios mode{};
    return ::tcgetattr(tty_, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }
  // Waits until the terminal is raw (or not), up to five seconds.
  bool becomes_raw(bool want) const {
    for (int i = 0; i < 100 && raw() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return raw() == want;
  }
  // The job's state letter in /proc ('S' sleeping, 'T' stopped, ...).
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(job_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
  }
  bool becomes_state(char want) const {
    for (int i = 0; i < 100 && state() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return state() == want;
  }
  int master() const { return master_; }
  pid_t job() const { return job_; }
  // The job's exit status as the leader saw it (128 + signal when killed).
  int wait() {
    const int code = leader_->wait();
    if (code >= 0) job_ = -1;
    return code;
  }

 private:
  int master_ = -1, tty_ = -1;
  pid_t job_ = -1;
  std::unique_ptr<Child> leader_;
};

// Every signal that ends the process leaves the terminal as it was found.
TEST(Terminal, EndingSignalsRestoreTheMode) {
  for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGRTMIN + 3}) {
    SCOPED_TRACE(strsignal(sig));
    TerminalJob t({kConsole});
    ASSERT_GT(t.job(), 0);
    ASSERT_NE(read_until(t.master(), "hi\r\n").find("hi\r\n"), std::string::npos);  // after the Ctrl-] note
    ASSERT_TRUE(t.raw());
    ::kill(t.job(), sig);
    EXPECT_EQ(t.wait(), 128 + sig);
    EXPECT_FALSE(t.raw()) << "terminal left raw";
  }
}

// Stopped by SIGTSTP the job leaves the terminal to the shell in its mode;
// continued in the foreground (fg) it is raw again and the console works.
// SIGSTOP cannot be caught: after it and SIGCONT, raw mode comes back too,
// whatever the shell set meanwhile.
TEST(Terminal, StopAndContinue) {
  TerminalJob t({kConsole});
  ASSERT_GT(t.job(), 0);
  ASSERT_NE(read_until(t.master(), "hi\r\n").find("hi\r\n"), std::string::npos);  // after the Ctrl-] note
  for (int stop : {SIGTSTP, SIGSTOP}) {
    SCOPED_TRACE(strsignal(stop));
    ASSERT_TRUE(t.raw());
    ::kill(t.job(), stop);
    ASSERT_TRUE(t.becomes_state('T'));
    if (stop == SIGSTOP) {
      termios cooked{};
      ASSERT_EQ(::tcgetattr(t.master(), &cooked), 0);
      cooked.c_lflag |= ICANON | ECHO | ISIG;
      ASSERT_EQ(::tcsetattr(t.master(), TCSANOW, &cooked), 0);  // as the shell does
    }
    EXPECT_FALSE(t.raw()) << "raw while stopped";
    ::kill(t.job(), SIGCONT);
    EXPECT_TRUE(t.becomes_raw(true)) << "not raw after SIGCONT";
    const std::string key = stop == SIGTSTP ? "a" : "b";
    ASSERT_EQ(::write(t.master(), key.data(), 1), 1);
    EXPECT_EQ(read_until(t.master(), key), key);
  }
  ASSERT_EQ(::write(t.master(), "\x1d", 1), 1);
  EXPECT_EQ(t.wait(), 0);
  EXPECT_FALSE(t.raw());
}

}  // namespace
}  // namespace emutest

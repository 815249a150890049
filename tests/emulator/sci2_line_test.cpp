// SCI2's pseudo-terminal as the line a debugger opens (gdb's `target remote
// /dev/pts/N`): raw, every byte value carried unchanged both ways with no
// echo, whatever settings the client applies; clients may come and go; and
// what a client writes reaches the board at the bit rate the firmware set.
// The board is guest-sci2-echo, which echoes SCI2 at 57,600 Bd.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "guest.hpp"
#include "process.hpp"

namespace emutest {
namespace {

const std::string kEcho = guest_path("guest-sci2-echo.elf");

// `path` opened as a terminal program or gdb opens it.
struct Client {
  explicit Client(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes `bytes` and reads until as many came back, then a little longer
  // to catch anything doubled.
  std::string exchange(const std::string& bytes) const {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "<write failed>";
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    auto quiet_until = end;
    while (std::chrono::steady_clock::now() < std::min(end, quiet_until)) {
      const std::size_t before = got.size();
      if (!read_some(fd, got, 20)) break;
      if (got.size() != before && got.size() >= bytes.size()) quiet_until = std::chrono::steady_clock::now() + 100ms;
    }
    return got;
  }

  int fd;
};

std::string every_byte_value() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

// Settings a client may apply before it talks.
struct Setup {
  const char* name;
  void (*apply)(termios&);
};
void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

// gdb's own for `set serial baud 57600` and `target remote`: everything
// off but 8 data bits and the receiver, reads that return at once.
void gdb_settings(termios& t) {
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B57600);
  ::cfsetospeed(&t, B57600);
}
// A terminal program's: raw, software flow control off, at 115,200 Bd (a
// rate a pseudo-terminal takes and ignores: the board's SCC2BR sets it).
void terminal_settings(termios& t) {
  ::cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
}

class Sci2Line : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    emu_.emplace(std::vector<std::string>{"--sci2", "--pty", "--max-time", "120s", kEcho});
    path_ = emu_->pty_path(2);
    ASSERT_NE(path_, "") << emu_->err_until("x", 0ms);
  }
  void TearDown() override {
    if (!emu_) return;
    emu_->signal(SIGTERM);
    EXPECT_EQ(emu_->exit_code(), 0) << emu_->err_until("x", 0ms);
  }

  std::optional<Emu> emu_;
  std::string path_;
};

// Raw as the emulator leaves it: no echo (nothing doubled), no CR or LF
// changed, no flow control or signal characters taken (0x03, 0x11, 0x13
// arrive), all 8 bits; and the same after a client's own settings, from
// the first client to a later one.
TEST_P(Sci2Line, CarriesEveryByteValueUnchangedAndClientsComeAndGo) {
  const std::string all = every_byte_value();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("client " + std::to_string(round + 1));
    const Client client(path_);
    ASSERT_GE(client.fd, 0);
    if (GetParam().apply) {
      termios t{};
      ASSERT_EQ(::tcgetattr(client.fd, &t), 0);
      GetParam().apply(t);
      ASSERT_EQ(::tcsetattr(client.fd, TCSANOW, &t), 0);
    }
    EXPECT_EQ(client.exchange(all), all);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, Sci2Line,
                         testing::Values(Setup{"as_left", nullptr}, Setup{"gdb", gdb_settings},
                                         Setup{"terminal_program", terminal_settings}),
                         [](const auto& info) { return std::string(info.param.name); });

// Times (in the file's ticks) at which `wire` changes to `value`.
std::vector<long long> edges(const std::string& vcd, const std::string& wire, char value) {
  std::istringstream in(vcd);
  std::string line, id;
  std::vector<long long> at;
  long long now = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, type, size, code, name;
    if (line.starts_with("$var")) {
      words >> w >> type >> size >> code >> name;
      if (name == wire) id = code;
    } else if (line.starts_with("#")) {
      now = std::stoll(line.substr(1));
    } else if (!id.empty() && line.size() == 1 + id.size() && line[0] == value && line.substr(1) == id) {
      at.push_back(now);
    }
  }
  return at;
}

// Bytes a client writes at once come onto RXD back to back at the board's
// rate, as the SCI model times a line: at SCxBR 11 and 20 MHz a bit is
// 17.6 us (352 clocks), a frame 176 us. 0xFF frames have one falling edge
// each, at the start bit, and the rising edge one bit later.
TEST(Sci2LineRate, BytesFromTheClientArriveAtTheFirmwaresBitRate) {
  const std::string vcd = testing::TempDir() + "sci2-rate-" + std::to_string(::getpid()) + ".vcd";
  {
    Emu emu({"--sci2", "--pty", "--max-time", "120s", "--vcd", vcd, kEcho});
    const std::string path = emu.pty_path(2);
    ASSERT_NE(path, "");
    const Client client(path);
    const std::string burst(8, '\xff');
    EXPECT_EQ(client.exchange(burst), burst);
    emu.signal(SIGTERM);
    EXPECT_EQ(emu.exit_code(), 0);
  }
  std::ifstream file(vcd);
  std::stringstream text;
  text << file.rdbuf();
  std::filesystem::remove(vcd);
  ASSERT_NE(text.str().find("$timescale 10ns $end"), std::string::npos) << text.str().substr(0, 400);
  for (const char* wire : {"sci2_rxd", "sci2_txd"}) {
    SCOPED_TRACE(wire);
    const std::vector<long long> starts = edges(text.str(), wire, '0');
    std::vector<long long> ends = edges(text.str(), wire, '1');
    ASSERT_EQ(starts.size(), 8u);
    std::erase_if(ends, [&](long long t) { return t < starts[0]; });  // the idle level at the start
    ASSERT_EQ(ends.size(), 8u);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(ends[i] - starts[i], 1760) << "bit time, frame " << i;
      if (i > 0 && std::string(wire) == "sci2_rxd") {
        EXPECT_EQ(starts[i] - starts[i - 1], 17600) << "frame " << i;
      }
    }
  }
}

}  // namespace
}  // namespace emutest

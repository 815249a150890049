// monitor-flash's gdb link on SCI2, driven byte for byte by a debugger's
// end on the machine's line: what a bad line or a bad sender does to it
// (corrupted packets, packets past the buffer, malformed or forbidden
// requests, cut packets, noise). After every case the SCI1 prompt answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "monitor/session.hpp"
#include "remote_link.hpp"

namespace montest {
namespace {

using mpc555::support::MachineLink;

constexpr std::uint32_t kArea = 0x3FD000;  // the load area, free SRAM

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

class Link : public FlashMonitor {
 protected:
  void SetUp() override {
    FlashMonitor::SetUp();
    link_.emplace(s().m());
    s().m().write_memory(kArea, sentinel_);
  }
  void TearDown() override {
    s().m().set_ram_write_hook(nullptr);  // a case's hook ends with it, passed or not
    link_.reset();
    // The command line answers whatever the link went through.
    s().m().write_memory(kArea, sentinel_);
    EXPECT_EQ(s().reply("d.w 3fd000 4"), "003FD000  A5A5A5A5\n");
  }
  Bytes area(std::size_t n) {
    Bytes out(n);
    s().m().read_memory(kArea, out);
    return out;
  }
  MachineLink& link() { return *link_; }

  std::optional<MachineLink> link_;
  Bytes sentinel_ = Bytes(64, 0xA5);
};

// A packet whose checksum does not match is asked again ('-') and nothing
// of it is done; the same packet sent right is.
TEST_F(Link, BadChecksumIsAskedAgainAndNotActedOn) {
  const std::string good = mpc555::gdb::encode("M3fd000,4:11223344");
  for (const std::string& bad : {good.substr(0, good.size() - 2) + "00", good.substr(0, good.size() - 2) + "zz",
                                 "$M3fd000,4:11223345" + good.substr(good.size() - 3)}) {
    SCOPED_TRACE(bad);
    link().send_raw(bad);
    EXPECT_EQ(link().next(), "-");
    EXPECT_EQ(link().silence(), "");
    EXPECT_EQ(area(4), Bytes(4, 0xA5));
  }
  link().send_raw(good);
  EXPECT_EQ(link().next(), "+");
  EXPECT_EQ(link().packet(), "OK");
  EXPECT_EQ(area(4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

// The longest packet the stub announced, then one past it: the longer one
// is refused, writes nothing the longest one does not (no byte past the
// buffer) and nothing of its target; a good packet after it is served.
TEST_F(Link, PacketsPastTheAnnouncedSizeAreRefusedAndOverrunNothing) {
  const std::string supported = link().request("qSupported");
  const std::size_t at = supported.find("PacketSize=");
  ASSERT_NE(at, std::string::npos) << supported;
  const std::size_t size = std::stoul(supported.substr(at + 11), nullptr, 16);
  ASSERT_GE(size, 64u);
  // "M3fd000,N:" and N bytes of hex digits, at least `payload` long.
  auto write_of = [](std::size_t payload) {
    for (std::size_t n = 1;; ++n) {
      char text[32];
      std::snprintf(text, sizeof text, "M3fd000,%zx:", n);
      if (std::strlen(text) + 2 * n >= payload) return std::string(text) + std::string(2 * n, '5');
    }
  };
  std::set<std::uint32_t> longest, longer;
  std::set<std::uint32_t>* writes = &longest;
  s().m().set_ram_write_hook([&](std::uint32_t, std::uint32_t addr, unsigned width) {
    for (unsigned i = 0; i < width; ++i) writes->insert(addr + i);
  });
  const std::string fits = write_of(size - 1);
  ASSERT_LE(fits.size(), size);
  EXPECT_EQ(link().request(fits), "OK");
  s().m().write_memory(kArea, sentinel_);
  writes = &longer;
  link().send(write_of(size + 600));
  EXPECT_EQ(link().next(), "-");
  EXPECT_EQ(link().silence(), "");
  s().m().set_ram_write_hook(nullptr);
  EXPECT_EQ(area(sentinel_.size()), sentinel_);
  std::vector<std::uint32_t> stray;
  for (std::uint32_t a : longer)
    if (!longest.contains(a)) stray.push_back(a);
  EXPECT_TRUE(stray.empty()) << stray.size() << " bytes written that the longest packet leaves alone, first at 0x"
                             << std::hex << stray.front();
  EXPECT_EQ(link().request("m3fd000,4"), "a5a5a5a5");
}

// Requests that parse wrong or ask for memory the monitor keeps: an error
// reply, and nothing changed.
TEST_F(Link, MalformedOrForbiddenRequestsGetAnErrorReply) {
  const char* const kRequests[] = {
      "m", "m3fd000", "m3fd000,", "mzz,4", "m3fd000,zz", "m3fd000,4,",  // malformed reads
      "M3fd000,4", "M3fd000,4:112233", "M3fd000,4:1122334455", "M3fd000,4:zz223344",  // malformed writes
      "X3fd000,4:", "p", "pzz", "P40", "P40=123", "Z0,3fd000", "Z0,zz,4", "G00",       // and the rest
      "m500000,4", "m7fffffff,2",                         // outside chip memory
      "M0,4:00000000", "M3ff800,4:00000000",              // flash, the monitor's own SRAM
      "X10,4:abcd",
  };
  for (const char* request : kRequests) {
    SCOPED_TRACE(request);
    const std::string reply = link().request(request);
    EXPECT_TRUE(reply.starts_with("E")) << reply;
  }
  EXPECT_EQ(area(sentinel_.size()), sentinel_);
  EXPECT_EQ(link().request("m3fd000,4"), "a5a5a5a5");
}

// A packet cut short, then a good one: at once (its '$' starts afresh),
// or after the line has been dead longer than the stub waits.
TEST_F(Link, APacketCutShortThenAGoodOne) {
  for (std::uint64_t dead_frames : {0u, 8000u}) {
    SCOPED_TRACE(dead_frames);
    link().send_raw("$M3fd000,4:1122");
    if (dead_frames) {
      EXPECT_EQ(MachineLink(s().m(), dead_frames).silence(), "");
    }
    EXPECT_EQ(link().request("M3fd004,2:6677"), "OK");
    EXPECT_EQ(area(8), (Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0x66, 0x77, 0xA5, 0xA5}));
    s().m().write_memory(kArea, sentinel_);
  }
}

// Bytes outside packets are dropped without an answer, and the packet
// after them is served (sent again, as gdb does, where a stray '$' and '#'
// in the noise took its first bytes for a checksum).
TEST_F(Link, NoiseBetweenPacketsIsDropped) {
  const std::string kNoise[] = {std::string("\0\xff\x80\x7f", 4), "+-+--", "#12", "}}}", "hello\r\n", "#$#"};
  for (const std::string& noise : kNoise) {
    SCOPED_TRACE(hex(Bytes(noise.begin(), noise.end())));
    link().send_raw(noise);
    const std::string said = link().silence();
    EXPECT_TRUE(said.empty() || said == "-") << "answered noise with " << said;  // a '$' may start a bad packet
    EXPECT_EQ(link().ask("m3fd000,2"), "a5a5");
  }
}

}  // namespace
}  // namespace montest

// The stub over a real socket, against a Machine running hello-ram: the
// protocol answers from a small client, then a real gdb-multiarch session.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "gdb/session.hpp"
#include "gdb/stub_fixture.hpp"

namespace mpc555::gdb {
namespace {

using namespace std::chrono_literals;
using Client = RspClient;

// Wire-level answers: the framing rules and the error replies.
struct WireCase {
  const char* name;
  std::string send;  // raw bytes
  std::vector<std::string> expect;  // acks and packets, in order
};

class GdbWire : public GdbStub, public ::testing::WithParamInterface<WireCase> {};

TEST_P(GdbWire, Answers) {
  start();
  const WireCase& c = GetParam();
  client_->send_raw(c.send);
  for (const std::string& want : c.expect) {
    const std::string got = client_->next();
    EXPECT_EQ(got, want);
    if (!got.empty() && got[0] == '$') client_->send_raw("+");
  }
  client_->send("D");
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, GdbWire,
    ::testing::Values(
        WireCase{"bad_checksum_is_naked", "$g#00", {"-"}},
        WireCase{"garbage_checksum_is_naked", "$g#zz", {"-"}},
        WireCase{"unknown_packet_is_empty", encode("vFlashErase:0,100"), {"+", "$"}},
        WireCase{"unknown_query_is_empty", encode("qFooBar"), {"+", "$"}},
        WireCase{"m_without_length", encode("m3fa004"), {"+", "$E01"}},
        WireCase{"m_bad_address", encode("mxyz,4"), {"+", "$E01"}},
        WireCase{"m_bad_length", encode("m3fa004,"), {"+", "$E01"}},
        WireCase{"m_address_overflow", encode("m1ffffffff,4"), {"+", "$E01"}},
        WireCase{"m_unmapped", encode("m500000,4"), {"+", "$E0e"}},
        WireCase{"m_wraps_address_space", encode("mfffffffe,4"), {"+", "$E0e"}},
        WireCase{"M_length_mismatch", encode("M3fa000,4:0011"), {"+", "$E01"}},
        WireCase{"M_not_hex", encode("M3fa000,1:zz"), {"+", "$E01"}},
        WireCase{"G_short", encode("G0011"), {"+", "$E01"}},
        WireCase{"p_past_last_register", encode("p4c"), {"+", "$E01"}},
        WireCase{"P_fpr_not_writable", encode("P20=0000000000000000"), {"+", "$E01"}},
        WireCase{"P_wrong_width", encode("P3=12"), {"+", "$E01"}},
        WireCase{"Z_bad_address", encode("Z0,zz,4"), {"+", "$E01"}},
        WireCase{"Z_zero_length_watch", encode("Z2,3fa000,0"), {"+", "$E01"}},
        WireCase{"Z_unknown_type", encode("Z9,3fa000,4"), {"+", "$"}},
        WireCase{"c_bad_address", encode("cxyz"), {"+", "$E01"}},
        WireCase{"vCont_unknown_action", encode("vCont;t"), {"+", "$E01"}},
        WireCase{"vCont_query", encode("vCont?"), {"+", "$vCont;c;C;s;S"}},
        WireCase{"qRcmd_unknown", encode("qRcmd," + to_hex("frobnicate")),
                 {"+", "$O" + to_hex("unknown monitor command 'frobnicate'; see 'monitor help'\n"), "$E01"}},
        // A packet that follows a bad one is still served: nothing stays stuck.
        WireCase{"recovers_after_bad", "$g#00" + encode("p40"), {"-", "+", "$003fa004"}},
        WireCase{"interrupt_while_halted_is_ignored", "\x03" + encode("p40"), {"+", "$003fa004"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdbStub, RegistersAndMemory) {
  start();
  EXPECT_EQ(client_->request("qSupported:swbreak+;hwbreak+").substr(0, 16), "PacketSize=1000;");

  // g: r0-r31, f0-f31 unavailable, pc msr cr lr ctr xer, fpscr unavailable.
  const std::string g = client_->request("g");
  ASSERT_EQ(g.size(), (32 * 4 + 32 * 8 + 7 * 4) * 2u);
  EXPECT_EQ(g.substr(32 * 8, 32 * 16), std::string(32 * 16, 'x'));
  EXPECT_EQ(g.substr(32 * 8 + 32 * 16, 8), hex32(machine_->pc()));
  EXPECT_EQ(g.substr(g.size() - 8), "xxxxxxxx");
  EXPECT_EQ(client_->request("p40"), hex32(machine_->pc()));
  EXPECT_EQ(client_->request("p20"), std::string(16, 'x'));

  // P and G write what p and g read back.
  EXPECT_EQ(client_->request("P3=12345678"), "OK");
  EXPECT_EQ(client_->request("p3"), "12345678");
  std::string g2 = client_->request("g");
  g2.replace(4 * 8, 8, "cafef00d");                    // r4
  g2.replace(32 * 8 + 32 * 16 + 3 * 8, 8, "0badc0de");  // lr
  for (auto& ch : g2) ch = ch == 'x' ? '0' : ch;
  EXPECT_EQ(client_->request("G" + g2), "OK");
  EXPECT_EQ(client_->request("p4"), "cafef00d");
  EXPECT_EQ(client_->request("p43"), "0badc0de");
  EXPECT_EQ(client_->request("p3"), "12345678");

  // srr0, srr1, dar, dsisr (past the g packet) as the machine keeps them;
  // dec counts on from what is written.
  const struct {
    const char* reg;
    unsigned spr;
  } sprs[] = {{"47", 26}, {"48", 27}, {"49", 19}, {"4a", 18}};
  for (const auto& r : sprs) {
    EXPECT_EQ(client_->request(std::string("P") + r.reg + "=00c0ffee"), "OK") << r.reg;
    EXPECT_EQ(client_->request(std::string("p") + r.reg), "00c0ffee") << r.reg;
    EXPECT_EQ(machine_->spr(r.spr), 0x00C0FFEEu) << r.reg;
  }
  EXPECT_EQ(client_->request("P4b=00001000"), "OK");
  EXPECT_EQ(machine_->spr(22), 0x1000u);
  EXPECT_EQ(client_->request("p4b"), "00001000");

  // Flash and SRAM read; SRAM written by M and by X (binary, escaped bytes).
  std::vector<std::uint8_t> code(8);
  ASSERT_TRUE(machine_->read_memory(machine_->pc(), code));
  EXPECT_EQ(client_->request("m" + hex32(machine_->pc()) + ",8"), to_hex(code));
  EXPECT_EQ(client_->request("m0,4").size(), 8u) << "flash at 0 reads";
  const std::uint32_t top = 0x3FFFF0;
  EXPECT_EQ(client_->request("M" + hex32(top) + ",4:deadbeef"), "OK");
  EXPECT_EQ(client_->request("m" + hex32(top) + ",4"), "deadbeef");
  EXPECT_EQ(client_->request("X" + hex32(top) + ",0:"), "OK");
  EXPECT_EQ(client_->request(std::string("X") + hex32(top) + ",4:#$}*"), "OK");
  EXPECT_EQ(client_->request("m" + hex32(top) + ",4"), "23247d2a");
  // A read running off the end of SRAM answers the mapped part.
  EXPECT_EQ(client_->request("m3ffffe,4").size(), 4u);

  // target.xml, read in pieces, reassembles to the whole description.
  std::string xml;
  for (;;) {
    const std::string part = client_->request("qXfer:features:read:target.xml:" +
                                              (std::stringstream() << std::hex << xml.size()).str() + ",100");
    ASSERT_FALSE(part.empty());
    ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
    xml += part.substr(1);
    if (part[0] == 'l') break;
  }
  EXPECT_EQ(xml, target_xml());
  EXPECT_NE(xml.find("org.gnu.gdb.power.core"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"srr0\""), std::string::npos);
  EXPECT_EQ(client_->request("qXfer:features:read:other.xml:0,100"), "E00");

  client_->send("D");
  EXPECT_EQ(client_->next(), "+");
  EXPECT_EQ(client_->reply(), "OK");
  EXPECT_EQ(client_->next(), "<eof>");
  client_->close();
  EXPECT_EQ(result(), 0);
}

TEST_F(GdbStub, BreakpointContinueStepAndInterrupt) {
  start();
  const std::uint32_t main_pc = addr("main");
  EXPECT_EQ(client_->request("Z0," + hex32(main_pc) + ",4"), "OK");
  EXPECT_EQ(client_->request("Z0," + hex32(main_pc) + ",4"), "OK");  // twice, as GDB may

  std::string stop = client_->request("c");
  EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
  EXPECT_NE(stop.find("swbreak:;"), std::string::npos) << stop;
  EXPECT_EQ(stop_reg(stop, 0x40), main_pc);
  EXPECT_EQ(client_->request("?"), stop);

  // Continuing with the breakpoint still in place leaves it, rather than
  // stopping at once; main is entered once, so the next stop is elsewhere.
  stop = client_->request("s");
  EXPECT_EQ(stop.substr(0, 3), "T05");
  EXPECT_NE(stop_reg(stop, 0x40), main_pc);

  // One z0 of two Z0 keeps the breakpoint; the second removes it.
  EXPECT_EQ(client_->request("z0," + hex32(main_pc) + ",4"), "OK");
  EXPECT_EQ(client_->request("z0," + hex32(main_pc) + ",4"), "OK");
  EXPECT_EQ(client_->request("z0," + hex32(main_pc) + ",4"), "OK");  // not there: still fine

  // With no input the firmware ends up waiting for a key; Ctrl-C halts it.
  client_->send("vCont;c:-1");
  EXPECT_EQ(client_->next(), "+");
  std::this_thread::sleep_for(200ms);  // lets it reach the wait; the test holds either way
  client_->send_raw("\x03");
  stop = client_->reply();
  EXPECT_EQ(stop.substr(0, 3), "T02") << stop;
  const std::uint32_t halted = *stop_reg(stop, 0x40);
  EXPECT_EQ(client_->request("p40"), hex32(halted));
}

TEST_F(GdbStub, WatchpointOnQueuedByte) {
  const std::uint8_t key = 'x';
  machine_->queue_rx(1, std::span(&key, 1));
  start();
  // From main on: the start-up's zero fill writes SByte too.
  EXPECT_EQ(client_->request("Z0," + hex32(addr("main")) + ",4"), "OK");
  EXPECT_EQ(client_->request("c").substr(0, 3), "T05");
  EXPECT_EQ(client_->request("z0," + hex32(addr("main")) + ",4"), "OK");

  // A read watchpoint over the same byte, inserted first: the store must
  // still be reported as the write it is.
  const std::uint32_t sbyte = addr("serial::SByte");
  EXPECT_EQ(client_->request("Z3," + hex32(sbyte) + ",1"), "OK");
  EXPECT_EQ(client_->request("Z2," + hex32(sbyte) + ",1"), "OK");
  std::string stop = client_->request("c");
  EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
  EXPECT_NE(stop.find("watch:" + hex32(sbyte) + ";"), std::string::npos) << stop;
  // The stop comes before the store, as a data breakpoint on the core
  // does; stepping on from it, with the watchpoint still set, carries the
  // store out instead of stopping there again.
  const std::uint32_t store_pc = *stop_reg(stop, 0x40);
  EXPECT_EQ(client_->request("m" + hex32(sbyte) + ",1"), "00");
  stop = client_->request("s");
  EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
  EXPECT_EQ(stop_reg(stop, 0x40), store_pc + 4);
  EXPECT_EQ(client_->request("m" + hex32(sbyte) + ",1"), "78");
}

// Breakpoints and watchpoints are bounded: past the bound an error reply,
// which gdb reports as a breakpoint it cannot insert. A flood of distinct
// Z0 packets then a detach must neither grow without end nor hang.
TEST_F(GdbStub, PointsAreBounded) {
  start(false);
  EXPECT_EQ(client_->request("QStartNoAckMode"), "OK");
  // Many packets in flight at once, each answered in order.
  auto batch = [&](const std::vector<std::string>& packets) {
    std::string out;
    for (const auto& p : packets) out += encode(p);
    client_->send_raw(out);
    std::vector<std::string> replies;
    for (std::size_t i = 0; i < packets.size(); ++i) replies.push_back(client_->next());
    return replies;
  };
  const std::uint32_t base = 0x3FA000;
  auto z = [](char op, char type, std::uint32_t a, unsigned len) {
    return std::string(1, op) + type + "," + hex32(a) + "," + std::to_string(len);
  };

  std::vector<std::string> fill;
  for (std::size_t i = 0; i < kMaxBreakpoints; ++i) fill.push_back(z('Z', '0', base + 4 * static_cast<std::uint32_t>(i), 4));
  for (const auto& r : batch(fill)) ASSERT_EQ(r, "$OK");
  const std::uint32_t past = base + 4 * static_cast<std::uint32_t>(kMaxBreakpoints);
  struct Case {
    std::string packet, reply;
  };
  const Case cases[] = {
      {z('Z', '0', past, 4), "$E1c"},  // one address too many
      {z('Z', '1', past, 4), "$E1c"},
      {z('Z', '0', base, 4), "$OK"},   // the same address again takes no room
      {z('Z', '1', base, 4), "$OK"},   // nor does a hardware one where a software one is
      {z('z', '0', base + 4, 4), "$OK"},
      {z('Z', '0', past, 4), "$OK"},   // a removal makes room
  };
  for (const Case& c : cases) EXPECT_EQ(batch({c.packet})[0], c.reply) << c.packet;

  std::vector<std::string> watches;
  for (std::size_t i = 0; i < kMaxWatchpoints; ++i) watches.push_back(z('Z', '2', 0x3FF000 + static_cast<std::uint32_t>(i), 1));
  for (const auto& r : batch(watches)) ASSERT_EQ(r, "$OK");
  EXPECT_EQ(batch({z('Z', '3', 0x3FF000, 1)})[0], "$E1c");
  EXPECT_EQ(batch({z('Z', '2', 0x3FF000, 1)})[0], "$OK");

  // 30,000 more, all refused, then the detach clears what was taken: the
  // breakpoints cover the firmware's code, and it runs on to its wait.
  for (std::uint32_t i = 0; i < 30'000; i += 500) {
    std::vector<std::string> flood;
    for (std::uint32_t k = i; k < i + 500; ++k) flood.push_back(z('Z', '0', 0x20000 + 4 * k, 4));
    for (const auto& r : batch(flood)) ASSERT_EQ(r, "$E1c");
  }
  EXPECT_EQ(batch({"D"})[0], "$OK");
  EXPECT_TRUE(wait_idle()) << "a breakpoint outlived the detach";
}

TEST_F(GdbStub, SecondDebuggerIsTurnedAway) {
  start();
  EXPECT_EQ(client_->request("p40"), hex32(machine_->pc()));
  Client second(port_);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.next(), "<eof>");
  EXPECT_EQ(client_->request("p40"), hex32(machine_->pc()));
}

TEST_F(GdbStub, BusyPortIsExitTwo) {
  start();  // the first stub holds a port
  ServerOptions second;
  second.port = port_;
  std::string said;
  second.log = [&](const std::string& line) { said = line; };
  EXPECT_EQ(serve(*machine_, second), 2);
  EXPECT_EQ(said, "gdb: cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
}

TEST_F(GdbStub, ListensOn127001Only) {
  start();
  // Bound to 127.0.0.1 itself, not to every address: even another loopback
  // address is refused, so no other host can reach the stub.
  Client other(port_, 0x7F000002);
  EXPECT_FALSE(other.connected());
  EXPECT_EQ(client_->request("p40"), hex32(machine_->pc()));
}

// A quit from outside (the command's signal handler) ends the run in
// every state: halted between packets, and running with GDB waiting.
TEST_F(GdbStub, QuitFdEndsTheRun) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "halted");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    options_.quit_fd = fds[0];
    start();
    EXPECT_EQ(client_->request("p40").size(), 8u);
    if (running) {
      client_->send("c");
      EXPECT_EQ(client_->next(), "+");
    }
    ASSERT_EQ(::write(fds[1], "q", 1), 1);
    if (running) {
      EXPECT_EQ(client_->reply(), "W00");
    }
    EXPECT_EQ(client_->next(), "<eof>");
    client_.reset();
    EXPECT_EQ(result(), 0);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A client that sends requests but never reads the replies is dropped
// with one line; the stub does not hang on it, and a quit still ends the run.
TEST_F(GdbStub, ClientThatDoesNotReadIsDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  options_.quit_fd = fds[0];
  std::mutex log_mutex;
  std::string logged;
  options_.log = [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    logged += line + "\n";
  };
  auto dropped = [&] {
    std::lock_guard lock(log_mutex);
    return logged.find("gdb: the debugger does not read its replies; connection dropped") != std::string::npos;
  };
  start();
  const std::string read = encode("m3fa000,7fe");  // a reply of 4 KB
  // Bounded by the number of requests: 400 MB of replies at most.
  for (int i = 0; i < 100'000 && !dropped() && client_->try_send(read); ++i) {
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // within the stub's request queue
  }
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  while (!dropped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped()) << logged;
  ASSERT_EQ(::write(fds[1], "q", 1), 1);
  EXPECT_EQ(result(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The quit key on the user's terminal ends the run at once in every state,
// and a debugger that was running the firmware sees it exit.
TEST_F(GdbStub, QuitKeyEndsTheRunInEveryState) {
  enum class State { Waiting, Halted, Running, Detached };
  for (const State state : {State::Waiting, State::Halted, State::Running, State::Detached}) {
    SCOPED_TRACE(static_cast<int>(state));
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    std::atomic<bool> quit_key{false};
    std::atomic<int> pumps{0};
    std::optional<StopInfo> last;
    idle_seen_ = false;
    options_ = ServerOptions{};
    options_.input_fd = keys[0];
    // A console in miniature: reads the terminal, and Ctrl-] asks to quit.
    options_.pump = [&] {
      ++pumps;
      pollfd p{keys[0], POLLIN, 0};
      char c;
      while (::poll(&p, 1, 0) > 0 && ::read(keys[0], &c, 1) == 1) quit_key = quit_key || c == 0x1D;
    };
    options_.quit_requested = [&] { return quit_key.load(); };
    options_.finished = [&](const StopInfo& stop) { last = stop; };
    if (state == State::Waiting) {
      listen(false);
    } else {
      start(false);
      EXPECT_EQ(client_->request("p40").size(), 8u);
    }
    if (state == State::Running) {
      client_->send("c");
      EXPECT_EQ(client_->next(), "+");
    }
    if (state == State::Detached) {
      EXPECT_EQ(client_->request("D"), "OK");
      ASSERT_TRUE(wait_idle());
    }
    // Keys that are not the quit key are read too, and change nothing.
    ASSERT_EQ(::write(keys[1], "ab", 2), 2);
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (pumps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server_.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(::write(keys[1], "\x1d", 1), 1);
    if (state == State::Running) {
      EXPECT_EQ(client_->reply(), "W00");  // no text of the machine's before it
    }
    if (state == State::Running || state == State::Halted) {
      EXPECT_EQ(client_->next(), "<eof>");
    }
    EXPECT_EQ(result(), 0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->reason, StopReason::Quit);
    EXPECT_EQ(last->message, "");
    client_.reset();
    ::close(keys[0]);
    ::close(keys[1]);
  }
}

TEST_F(GdbStub, NoAckModeAndResend) {
  start();
  EXPECT_EQ(client_->request("QStartNoAckMode"), "OK");
  client_->send("p40");
  EXPECT_EQ(client_->next(), "$" + hex32(machine_->pc()));  // no '+' before it any more
  client_->send_raw("-");  // a NAK asks for the last packet again
  EXPECT_EQ(client_->next(), "$" + hex32(machine_->pc()));
}

TEST_F(GdbStub, HangUpWhileRunningEndsQuitSession) {
  start();
  client_->send("c");
  EXPECT_EQ(client_->next(), "+");
  client_->close();
  EXPECT_EQ(result(), 0);
}

TEST_F(GdbStub, DetachKeepsRunningUntilDebuggerReturns) {
  std::optional<StopInfo> last;
  options_.finished = [&](const StopInfo& stop) { last = stop; };
  start(false);
  const std::uint32_t at_attach = machine_->pc();
  client_->send("D");
  EXPECT_EQ(client_->next(), "+");
  EXPECT_EQ(client_->reply(), "OK");
  EXPECT_EQ(client_->next(), "<eof>");
  client_->close();
  ASSERT_TRUE(wait_idle()) << "the firmware did not run on after the detach";

  // A new debugger finds the machine halted wherever it had got to.
  client_.reset();
  client_ = std::make_unique<Client>(port_);
  ASSERT_TRUE(client_->connected());
  const std::string stop = client_->request("?");
  EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
  EXPECT_NE(stop_reg(stop, 0x40), at_attach);
  // 'k' ends the run, as gdb's kill tells the user.
  client_->send("k");
  EXPECT_EQ(client_->next(), "+");
  EXPECT_EQ(client_->next(), "<eof>");
  EXPECT_EQ(result(), 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, StopReason::Quit);
  EXPECT_EQ(last->message, "killed by the debugger");
}

TEST_F(GdbSession, BreakWatchStepAndDetach) {
  // The console: SCI1 output taken whenever the stub lets it move.
  options_.pump = [this] {
    const auto tx = machine_->take_tx(1);
    std::lock_guard lock(console_mutex_);
    console_.append(tx.begin(), tx.end());
  };
  listen();
  // Into main, past the assignment of ioport (an access watchpoint fires on
  // a store even of an unchanged value), then `next` up to the greeting and
  // over puts.
  const std::string out = run_gdb(R"(break main
continue
awatch serial::ioport
continue
delete
print serial::ioport
python
for _ in range(20):
    sal = gdb.selected_frame().find_sal()
    if 'puts' in open(sal.symtab.fullname()).read().splitlines()[sal.line - 1]:
        break
    gdb.execute('next')
end
echo OVER-PUTS\n
next
detach
)");
  EXPECT_NE(out.find("Breakpoint 1, main ()"), std::string::npos) << out;
  EXPECT_NE(out.find("watchpoint 2: serial::ioport"), std::string::npos) << out;
  EXPECT_NE(out.find("$1 = 0"), std::string::npos) << out;
  const auto over = out.find("OVER-PUTS");
  ASSERT_NE(over, std::string::npos) << out;
  EXPECT_NE(out.find("GetSByte", over), std::string::npos) << "next did not land after puts:\n" << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;
  ASSERT_EQ(result(), 0);

  // puts returns once its last byte is in the data register: the bytes
  // before it are on the line by then, and the console had them at the stop.
  const std::string greeting = "\r\n Hello World!";
  const std::string sent = console();
  EXPECT_GE(sent.size(), 12u);
  EXPECT_EQ(sent, greeting.substr(0, sent.size()));

  // A second session on the same board: a byte arrives while it is halted,
  // and a watchpoint on SByte catches the driver storing it.
  const std::uint8_t key = 'x';
  machine_->queue_rx(1, std::span(&key, 1));
  listen();
  const std::string out2 = run_gdb(R"(watch serial::SByte
continue
print/x serial::SByte
detach
)");
  EXPECT_NE(out2.find("Hardware watchpoint 1: serial::SByte"), std::string::npos) << out2;
  EXPECT_NE(out2.find("New value = 120 'x'"), std::string::npos) << out2;
  EXPECT_NE(out2.find("$1 = 0x78"), std::string::npos) << out2;
  EXPECT_NE(out2.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out2;
  ASSERT_EQ(result(), 0);
  // The last byte is still in the shifter: let the line finish.
  machine_->set_idle_handler(nullptr);
  machine_->run(RunLimits{machine_->now() + kPicosPerSecond / 50, std::nullopt});
  options_.pump();
  EXPECT_EQ(console().substr(0, greeting.size()), greeting);
}

// Ctrl-C in gdb while the firmware waits for a key: gdb unwinds to the
// driver's loop and main, whatever the innermost frame (mostly the
// compiler's register-restore routine), and still takes C++ expressions.
TEST_F(GdbSession, InterruptedWaitUnwindsAndWatchesInCpp) {
  listen();
  const std::string out = run_gdb(R"(python
import os, signal, threading
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
end
continue
backtrace
watch serial::SByte
detach
)");
  EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("#[12] .* in serial::GetSByte \\(\\)"))) << out;
  EXPECT_NE(out.find(" in main () at"), std::string::npos) << out;
  EXPECT_NE(out.find("Hardware watchpoint 1: serial::SByte"), std::string::npos) << out;
  EXPECT_EQ(result(), 0);
}

}  // namespace
}  // namespace mpc555::gdb

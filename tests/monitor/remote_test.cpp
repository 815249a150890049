// monitor-flash's gdb link on SCI2, driven as gdb drives it: packets sent
// back to back at the line rate, each reply acknowledged. The link and the
// command line on SCI1 share one stopped program and one breakpoint list.
#include <cstdio>
#include <string>
#include <string_view>

#include "session.hpp"

namespace montest {
namespace {

constexpr std::uint32_t kApp = 0x3FD000;  // where the example program is linked
constexpr Picos kSci2Frame = 10 * 32 * 11 * 50'000;  // 57,600 Bd at 20 MHz: SCBR 11, 50 ns a clock

std::string framed(std::string_view payload) {
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + std::string(payload) + tail;
}

class Link {
 public:
  explicit Link(Session& s) : s_(s) {}

  void send(std::string_view bytes) {
    s_.m().set_rx_paced(2, false);
    s_.m().queue_rx(2, Bytes(bytes.begin(), bytes.end()));
  }
  // Runs `frames` SCI2 frame times; what SCI2 sent.
  std::string run(std::uint64_t frames) {
    mpc555::RunLimits limits;
    limits.max_time = s_.m().now() + frames * kSci2Frame;
    const mpc555::StopInfo stop = s_.m().run(limits);
    if (stop.reason != mpc555::StopReason::TimeLimit) ADD_FAILURE() << "monitor stopped: " << stop.message;
    const Bytes tx = s_.m().take_tx(2);
    return std::string(tx.begin(), tx.end());
  }
  // Runs until SCI2 sent a whole packet after the acknowledgement of ours;
  // acknowledges it and gives its payload, escapes undone. `ack` is what
  // came before the packet.
  std::string reply(std::uint64_t frames = 20000) {
    std::string got;
    for (std::uint64_t spent = 0; spent < frames; spent += 16) {
      got += run(16);
      const std::size_t start = got.find('$');
      const std::size_t end = start == std::string::npos ? start : got.find('#', start);
      if (end != std::string::npos && got.size() >= end + 3) {
        ack = got.substr(0, start);
        send("+");
        std::string payload;
        for (std::size_t i = start + 1; i < end; ++i) payload += got[i] == '}' ? static_cast<char>(got[++i] ^ 0x20) : got[i];
        EXPECT_EQ(got.substr(end), framed(payload).substr(payload.size() + 1)) << "checksum of " << payload;
        run(4);  // the '+' taken
        return payload;
      }
    }
    ADD_FAILURE() << "no reply; SCI2 sent: " << got;
    return {};
  }
  std::string ask(std::string_view payload) {
    send(framed(payload));
    std::string r = reply();
    EXPECT_EQ(ack, "+") << payload;
    return r;
  }

  std::string ack;

 private:
  Session& s_;
};

class Gdb : public FlashMonitor {
 protected:
  Link link{s()};
  std::string ask(std::string_view payload) { return link.ask(payload); }
  std::uint32_t reg(unsigned n) { return static_cast<std::uint32_t>(std::stoul(ask("p" + hex(n)), nullptr, 16)); }
  static std::string hex(std::uint32_t v, int digits = 0) {
    char text[12];
    std::snprintf(text, sizeof text, "%0*x", digits, v);
    return text;
  }
  // Words at kApp through M, then pc there.
  void code(std::initializer_list<std::uint32_t> words) {
    std::string m = "M" + hex(kApp) + "," + hex(4 * static_cast<std::uint32_t>(words.size())) + ":";
    for (const std::uint32_t w : words) m += hex(w, 8);
    EXPECT_EQ(ask(m), "OK");
    EXPECT_EQ(ask("P40=" + hex(kApp, 8)), "OK");
  }
  // The stop reply's signal and pc.
  static std::string stop_of(const std::string& reply) {
    const std::size_t pc = reply.find("40:");
    return pc == std::string::npos ? reply : reply.substr(0, 3) + " " + reply.substr(pc + 3, 8);
  }
};

TEST_F(Gdb, AnswersTheConnectionsQueriesInTheLayoutGdbExpects) {
  EXPECT_EQ(ask("qSupported:multiprocess+;swbreak+;xmlRegisters=i386"), "PacketSize=400");
  EXPECT_EQ(ask("vMustReplyEmpty"), "");
  EXPECT_EQ(ask("Hg0"), "OK");
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
  EXPECT_EQ(ask("vCont;t"), "");  // no other action served
  // No program yet: it stands at the free SRAM's start, r3 the call table.
  EXPECT_EQ(stop_of(ask("?")), "T05 003f9800");
  const std::string g = ask("g");
  ASSERT_EQ(g.size(), 824u);
  EXPECT_EQ(g.substr(8 * 32, 16 * 32), std::string(16 * 32, 'x'));  // f0-f31: not kept
  EXPECT_EQ(g.substr(768, 8), "003f9800");                          // pc, register 64
  EXPECT_EQ(g.substr(816), "xxxxxxxx");                             // fpscr
  EXPECT_EQ(std::stoul(g.substr(24, 8), nullptr, 16), s().m().addr_of("monitor::(anonymous namespace)::kCalls"));
  EXPECT_EQ(reg(64), 0x3F9800u);
  EXPECT_EQ(ask("p46"), "xxxxxxxx");  // fpscr (70)
  EXPECT_EQ(ask("p67"), "");  // vscr in gdb's layout: not served, taken as unavailable
}

TEST_F(Gdb, RegistersWrittenByPAndGAreTheStoppedProgramsForTheCommandLineToo) {
  EXPECT_EQ(ask("P5=12345678"), "OK");
  EXPECT_EQ(ask("P43=00000abc"), "OK");  // lr
  EXPECT_EQ(ask("P20=0000000000000000"), "E16");  // f0: not kept
  EXPECT_NE(s().reply("r").find("r5  12345678"), std::string::npos);
  std::string g = ask("g");
  g.replace(8 * 7, 8, "0badcafe");  // r7
  EXPECT_EQ(ask("G" + g), "OK");
  EXPECT_EQ(reg(7), 0x0BADCAFEu);
  EXPECT_EQ(reg(67), 0xABCu);
  EXPECT_EQ(ask("G" + g.substr(1)), "E16");              // one digit short
  EXPECT_EQ(ask("G" + g.replace(0, 1, "z")), "E16");     // not a digit: nothing set
  EXPECT_EQ(reg(0), 0u);
}

TEST_F(Gdb, MemoryFollowsTheMonitorsRangeRulesAndAFaultIsAnErrorReply) {
  struct Case {
    const char* packet;
    const char* reply;
  };
  const Case cases[] = {
      {"m3f97fc,4", "E0e"},                  // in the register space, but no register: a bus error, caught
      {"m300000,1", "E0e"},                  // a 16-bit register read by byte: a width fault, caught
      {"mfffffffc,8", "E0e"},                // wraps
      {"m400000,4", "E0e"},                  // past the SRAM
      {"M0,4:00000000", "E0e"},              // flash is read only
      {"M3ff000,4:00000000", "E0e"},         // the monitor's own data
      {"M3fd000,2:abc", "E16"},              // digits for 1.5 bytes
      {"M3fd000,2:abcd", "OK"},
      {"m3fd000,2", "abcd"},
      {"X3fd000,0:", "OK"},                  // gdb's probe for X
      {"m3fd000,zz", "E16"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
  Bytes flash(4);
  ASSERT_TRUE(s().m().read_memory(0x10100, flash));  // the reset slot's branch
  EXPECT_EQ(ask("m10100,4"), hex(flash[0], 2) + hex(flash[1], 2) + hex(flash[2], 2) + hex(flash[3], 2));
  // X carries binary with '}' escapes; what it wrote reads back.
  std::string x = "X3fd010,6:";
  for (const char c : std::string("#$}*\x01\x7f")) x += c == '#' || c == '$' || c == '}' || c == '*' ? std::string{'}', static_cast<char>(c ^ 0x20)} : std::string{c};
  EXPECT_EQ(ask(x), "OK");
  EXPECT_EQ(ask("m3fd010,6"), "23247d2a017f");
  // A 16-bit register read at its width; the monitor is alive after the faults.
  EXPECT_EQ(ask("m30500c,2").size(), 4u);
  EXPECT_EQ(s().reply("d.w 3fd000 4"), "003FD000  ABCD0000\n");
}

TEST_F(Gdb, ABadChecksumIsRefusedAndNeverActedOn) {
  link.send("$M3fd000,1:5a#00");
  EXPECT_EQ(link.run(200), "-");
  EXPECT_EQ(ask("m3fd000,1"), "00");
  link.send("$m3fd000,1#zz");  // not digits
  EXPECT_EQ(link.run(200), "-");
  // Noise outside packets, a packet past the buffer, one cut off: the
  // next packet is served, and the command line answers throughout.
  link.send("garbage+-\x7f");
  link.send("$" + std::string(1100, 'm') + "#00");
  EXPECT_EQ(link.run(2000), "-");
  link.send("$m3fd0");
  EXPECT_EQ(s().reply("d.w 3fd000 4"), "003FD000  00000000\n");
  link.run(8000);  // more than a second: the cut packet is given up
  EXPECT_EQ(ask("m3fd000,1"), "00");
}

TEST_F(Gdb, AReplyIsSentAgainOnMinusAndAGdbThatGoesAwayIsNotWaitedFor) {
  link.send(framed("qAttached"));
  EXPECT_EQ(link.reply(), "1");
  link.send(framed("qAttached"));
  std::string first;
  for (int i = 0; i < 200 && first.find('#') == std::string::npos; ++i) first += link.run(16);
  link.send("-");
  EXPECT_EQ(link.reply(), "1") << "not sent again";
  // No acknowledgement at all: the prompt answers anyway.
  link.send(framed("qAttached"));
  EXPECT_EQ(s().reply("i").substr(0, 4), "IMMR");
}

TEST_F(Gdb, AHalfTypedLineOnSci1SurvivesPacketsAndARunOfTheProgram) {
  s().send("d.w 3fd0");
  s().run_for(20);
  code({0x38600007, 0x4E800020});  // li r3,7; blr
  EXPECT_EQ(ask("g").size(), 824u);
  EXPECT_EQ(s().reply("00 4"), "003FD000  38600007\n");
  s().send("d.w 3fd0");
  s().run_for(20);
  link.send(framed("c"));
  EXPECT_EQ(link.reply(), "W07");
  // The return's line, then the prompt with the line typed so far.
  EXPECT_EQ(unix_lines(s().read_until("> d.w 3fd0")), "\nreturned 00000007\n> d.w 3fd0");
  EXPECT_EQ(s().reply("04 4"), "003FD004  4E800020\n");
}

TEST_F(Gdb, AProgramGdbStartsBelowAHalfTypedLineWritesOnAFreshLine) {
  s().send("d 3f");
  s().run_for(20);
  // mflr r31; lwz r0,8(r3); mtctr r0; li r3,'x'; bctrl; mtlr r31; li r3,0;
  // blr: putch('x') and no line end.
  code({0x7FE802A6, 0x80030008, 0x7C0903A6, 0x38600078, 0x4E800421, 0x7FE803A6, 0x38600000, 0x4E800020});
  link.send(framed("c"));
  EXPECT_EQ(link.reply(), "W00");
  EXPECT_EQ(unix_lines(s().read_until("> d 3f")), "\nx\nreturned 00000000\n> d 3f");
}

TEST_F(Gdb, LoadsTheExampleBreaksStepsAndItsReturnIsTheExit) {
  const auto app = image("example-app.elf");
  ASSERT_EQ(app->segments().front().addr, kApp);
  for (const auto& seg : app->segments()) {
    for (std::size_t at = 0; at < seg.bytes.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, seg.bytes.size() - at);
      std::string x = "X" + hex(seg.addr + static_cast<std::uint32_t>(at)) + "," + hex(static_cast<std::uint32_t>(n)) + ":";
      for (std::size_t i = at; i < at + n; ++i) {
        const char c = static_cast<char>(seg.bytes[i]);
        x += c == '#' || c == '$' || c == '}' || c == '*' ? std::string{'}', static_cast<char>(c ^ 0x20)} : std::string{c};
      }
      ASSERT_EQ(ask(x), "OK");
    }
  }
  EXPECT_EQ(ask("P40=" + hex(kApp, 8)), "OK");
  EXPECT_EQ(ask("Z0," + hex(kApp + 16) + ",4"), "OK");
  EXPECT_EQ(s().reply("b"), "003FD010\n") << "one list for gdb and b";
  link.send(framed("c"));
  EXPECT_EQ(stop_of(link.reply()), "T05 003fd010");
  EXPECT_EQ(reg(3), s().m().addr_of("monitor::(anonymous namespace)::kCalls"));
  link.send(framed("s"));
  EXPECT_EQ(stop_of(link.reply()), "T05 003fd014");
  link.send(framed("vCont;s:-1;c"));  // gdb's step: the first action is the thread's
  EXPECT_EQ(stop_of(link.reply()), "T05 003fd018");
  EXPECT_EQ(ask("z0," + hex(kApp + 16) + ",4"), "OK");
  link.send(framed("vCont;c"));
  EXPECT_EQ(link.reply(), "W2a");
  // Below the prompt it left.
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")),
            "\nhello from the example program, monitor table version 2\nreturned 0000002A\n> ");
  EXPECT_EQ(s().reply("r"), "no stopped program; h for help\n");
}

TEST_F(Gdb, EachExceptionStopsWithItsSignal) {
  struct Case {
    const char* what;
    std::initializer_list<std::uint32_t> words;
    const char* stop;
  };
  const Case cases[] = {
      {"trap", {0x7FE00008}, "T05 003fd000"},
      {"illegal word", {0x00000000}, "T04 003fd000"},
      {"load from no memory", {0x3C800050, 0x80640010}, "T0a 003fd004"},  // lis r4,0x50; lwz r3,16(r4)
      {"system call", {0x44000002}, "T05 003fd004"},
      {"floating point unavailable", {0xFC000090}, "T04 003fd000"},  // fmr f0,f0 with MSR[FP] clear
  };
  for (const Case& c : cases) {
    s().restart();
    code(c.words);
    link.send(framed("c"));
    EXPECT_EQ(stop_of(link.reply()), c.stop) << c.what;
    EXPECT_EQ(stop_of(ask("?")), c.stop) << c.what;
  }
}

TEST_F(Gdb, CtrlCFromEitherLineStopsASpinningProgramAndDetachLeavesItToTheCommandLine) {
  code({0x48000000});  // b .
  link.send(framed("c"));
  EXPECT_EQ(link.run(2000), "+");
  link.send("\x03");
  EXPECT_EQ(stop_of(link.reply()), "T02 003fd000");
  link.send(framed("c" + hex(kApp)));
  EXPECT_EQ(link.run(2000), "+");
  link.send("\x03");
  EXPECT_EQ(stop_of(link.reply()), "T02 003fd000");
  // A Ctrl-C typed on SCI1 stops it for both: gdb's stop reply, SCI1's line.
  link.send(framed("c"));
  EXPECT_EQ(link.run(2000), "+");
  s().send("\x03");
  EXPECT_EQ(stop_of(link.reply()), "T02 003fd000");
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), "\nstopped at 003FD000\n> ");
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_NE(s().reply("r").find("\npc  003FD000  "), std::string::npos);
  EXPECT_EQ(s().reply("d.w 3fd000 4"), "003FD000  48000000\n");
}

TEST_F(Gdb, PacketsAtThePromptStayWithinTheMonitorsStack) {
  Machine& m = s().m();
  const std::uint32_t top = m.addr_of("__SP_INIT"), bottom = m.addr_of("__SP_END");
  std::uint32_t lowest = top;
  m.set_ram_write_hook([&](std::uint32_t, std::uint32_t addr, unsigned) {
    if (addr >= bottom - 64 && addr < top) lowest = std::min(lowest, addr);
  });
  s().send("d 3f");  // a half-typed line: the editor's frames below the link's
  s().run_for(10);
  for (const char* p : {"qSupported", "?", "g", "p40", "P5=00000001", "m3f9800,400", "M3fd000,4:00000000",
                        "X3fd000,1:}]", "Z0,3fd004,4", "z0,3fd004,4", "m3f97fc,4", "qAttached"})
    ask(p);
  std::string g = ask("g");
  EXPECT_EQ(ask("G" + g), "OK");
  m.set_ram_write_hook(nullptr);
  std::printf("deepest store of the link at the prompt: %u bytes below __SP_INIT\n", top - lowest);
  EXPECT_GE(lowest, bottom) << "past the stack";
}

}  // namespace
}  // namespace montest

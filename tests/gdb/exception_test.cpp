// Exceptions as the debugger sees them: an unserved one stops gdb with the
// signal that fits, the core at the instruction; `monitor catch on` stops
// at every entry, served ones and interrupts included, before the handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/guest.hpp"
#include "gdb/stub_fixture.hpp"
#include "util/hex.hpp"

namespace mpc555::gdb {
namespace {

constexpr std::uint32_t kMe = 0x1000, kPr = 0x4000, kEe = 0x8000, kFp = 0x2000, kFe0 = 0x800, kFe1 = 0x100,
                        kSe = 0x400, kRi = 0x2;
constexpr std::uint32_t kBranchToSelf = 0x48000000;
constexpr unsigned kPcReg = 0x40;

// SRR0 and SRR1 as gdb reads them (registers 71 and 72).
constexpr const char* kReadSrr0 = "p47";
constexpr const char* kReadSrr1 = "p48";

// A guest with `words` placed at `code`, then `b .`, the core there with
// `msr` and r4; the client attached once start() is called.
class GuestStub : public GdbStub {
 protected:
  explicit GuestStub(const std::string& guest, MachineConfig config = {})
      : GdbStub(emutest::guest_path(guest), config) {}

  void place(std::uint32_t code, const std::vector<std::uint32_t>& words, std::uint32_t msr, std::uint32_t r4) {
    std::uint32_t a = code;
    for (std::uint32_t w : words) {
      machine_->write32(a, w);
      a += 4;
    }
    machine_->write32(a, kBranchToSelf);
    machine_->set_gpr(4, r4);
    machine_->set_msr(msr);
    machine_->set_pc(code);
  }

  // What a packet brings: the console text gdb is sent, then the reply
  // (the stop reply of a resume).
  struct Stop {
    std::string text;
    std::string reply;
  };
  Stop exchange(const std::string& packet) {
    client_->send(packet);
    Stop s;
    for (;;) {
      const std::string p = client_->packet();
      if (p.empty() || p[0] != 'O' || p == "OK") {
        s.reply = p;
        return s;
      }
      if (const auto bytes = parse_hex_bytes(p.substr(1))) s.text.append(bytes->begin(), bytes->end());
    }
  }
  Stop resume(const std::string& packet = "c") { return exchange(packet); }
  std::string monitor(const std::string& command, std::string* text = nullptr) {
    Stop s = exchange("qRcmd," + to_hex(command));
    if (text) *text = s.text;
    return s.reply;
  }
  std::uint32_t reg(const char* read) {
    const auto v = parse_hex32(client_->request(read));
    return v ? *v : 0xDEADBEEF;
  }
};

struct UnservedCase {
  const char* name;
  std::vector<std::uint32_t> words;
  std::uint32_t msr;
  std::uint32_t r4;
  const char* signal;    // two hex digits of the stop reply
  unsigned pc_index;     // the stop's pc: code + 4 * this
  const char* says;      // in the line gdb prints before the stop
};
void PrintTo(const UnservedCase& c, std::ostream* os) { *os << c.name; }

// guest-lib has no vector table, and nothing at the MSR[IP] prefix: every
// slot is empty.
class Unserved : public GuestStub, public ::testing::WithParamInterface<UnservedCase> {
 protected:
  Unserved() : GuestStub("guest-lib.elf") {}
  static constexpr std::uint32_t kCode = 0x3FC000;  // free SRAM past the guest
};

TEST_P(Unserved, StopsWithItsSignalAtTheInstruction) {
  const UnservedCase& c = GetParam();
  place(kCode, c.words, c.msr, c.r4);
  if (c.msr & kEe) machine_->set_spr(22, 100);  // the decrementer runs out in 100 ticks
  start();
  const Stop stop = resume();
  EXPECT_EQ(stop.reply.substr(0, 3), std::string("T") + c.signal) << stop.reply << "\n" << stop.text;
  EXPECT_EQ(stop_reg(stop.reply, kPcReg), kCode + 4 * c.pc_index) << stop.reply;
  EXPECT_NE(stop.text.find(c.says), std::string::npos) << stop.text;
  // The board stays halted there for the debugger to look, and stops the
  // same way again on going on.
  EXPECT_EQ(client_->request("p40"), hex32(kCode + 4 * c.pc_index));
  EXPECT_EQ(resume().reply.substr(0, 3), stop.reply.substr(0, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unserved,
    ::testing::Values(
        UnservedCase{"illegal", {0x00000000}, kMe, 0, "04", 0, "illegal instruction 0x00000000"},
        UnservedCase{"privileged", {0x7C6000A6}, kPr | kMe, 0, "04", 0, "program exception"},  // mfmsr
        UnservedCase{"fp_unavailable", {0xFC00002A}, kMe, 0, "04", 0, "floating-point unavailable"},
        UnservedCase{"trap", {0x7FE00008}, kMe, 0, "05", 0, "trap"},
        UnservedCase{"sc", {0x44000002}, kMe, 0, "05", 0, "system call"},
        UnservedCase{"trace", {0x60000000}, kMe | kSe, 0, "05", 1, "trace"},
        UnservedCase{"decrementer", {}, kMe | kEe, 0, "05", 0, "decrementer"},
        // mtfsb1 VE, then fdiv f0, f1, f1 of zeros: an enabled invalid operation.
        UnservedCase{"fp_enabled", {0xFF00004C, 0xFC010824}, kMe | kFp | kFe0 | kFe1, 0, "08", 1, "program"},
        UnservedCase{"bus_error", {0x80640000}, kMe, 0x500000, "0a", 0, "bus error: read of 4 bytes"},
        UnservedCase{"width_fault", {0x88640000}, kMe, 0x30500C, "0a", 0, "width fault"},  // lbz of SC1SR
        UnservedCase{"alignment", {0x7C602028}, kMe, 0x3FC102, "0a", 0, "alignment"},     // lwarx r3, 0, r4
        UnservedCase{"alignment_stmw", {0xBF840002}, kMe, 0x3FC100, "0a", 0, "alignment"},  // stmw r28, 2(r4)
        UnservedCase{"alignment_lfd", {0xC8240002}, kMe | kFp, 0x3FC100, "0a", 0, "alignment"}),  // lfd f1, 2(r4)
    [](const auto& info) { return std::string(info.param.name); });

struct CatchCase {
  const char* name;
  std::vector<std::uint32_t> words;  // the first raises (none: the decrementer runs out at `b .`)
  std::uint32_t msr;
  std::uint32_t r4;
  const char* signal;
  std::uint32_t vector;      // offset in the table
  unsigned srr0_index;       // SRR0 = scratch + 4 * this
  std::uint32_t cause;       // SRR1 bits 0-15
};
void PrintTo(const CatchCase& c, std::ostream* os) { *os << c.name; }

// guest-vectors serves every slot but 0x800; its handlers log each entry.
class Catch : public GuestStub, public ::testing::WithParamInterface<CatchCase> {
 protected:
  Catch() : GuestStub("guest-vectors.elf") {}
  void SetUp() override {
    GuestStub::SetUp();
    if (IsSkipped()) return;
    scratch_ = addr("scratch");
    table_ = addr("gInterruptVectorTable");
    machine_->set_gpr(30, addr("log"));
  }
  std::uint32_t scratch_ = 0, table_ = 0;
};

// The stop comes as the entry leaves the core: the pc at the vector, SRR0,
// SRR1 and the entry MSR set, the handler not yet run (its log is empty);
// a step runs the handler's first instruction, and with catch off the
// handler runs to its rfi and back.
TEST_P(Catch, StopsAtTheVectorBeforeTheHandler) {
  const CatchCase& c = GetParam();
  place(scratch_, c.words, c.msr, c.r4);
  if (c.msr & kEe) machine_->set_spr(22, 0);  // runs out at the next tick
  start();
  std::string said;
  EXPECT_EQ(monitor("catch on", &said), "OK");
  EXPECT_EQ(said, "catch on: every exception entry stops before its handler\n");
  const Stop stop = resume();
  EXPECT_EQ(stop.reply.substr(0, 3), std::string("T") + c.signal) << stop.reply << "\n" << stop.text;
  EXPECT_EQ(stop_reg(stop.reply, kPcReg), table_ + c.vector) << stop.reply;
  EXPECT_EQ(reg(kReadSrr0), scratch_ + 4 * c.srr0_index);
  EXPECT_EQ(reg(kReadSrr1), c.cause | c.msr);
  EXPECT_EQ(reg("p41"), c.msr & (c.vector == 0x200 ? 0 : kMe)) << "the entry MSR";
  EXPECT_NE(stop.text.find("exception: "), std::string::npos) << stop.text;
  EXPECT_NE(stop.text.find(", vector " + mpc555::hex32(table_ + c.vector)), std::string::npos) << stop.text;
  EXPECT_EQ(machine_->read32(addr("log")), 0u) << "the handler ran";

  const std::string step = resume("s").reply;
  EXPECT_EQ(stop_reg(step, kPcReg), table_ + c.vector + 4) << step;
  EXPECT_EQ(client_->request("p14"), hex32(scratch_ + 4 * c.srr0_index)) << "mfspr r20, SRR0 ran";

  EXPECT_EQ(monitor("catch off"), "OK");
  EXPECT_EQ(client_->request("Z0," + hex32(scratch_ + 4 * static_cast<std::uint32_t>(c.words.size())) + ",4"), "OK");
  const std::string back = resume().reply;
  EXPECT_NE(back.find("swbreak"), std::string::npos) << back;
  EXPECT_EQ(machine_->read32(addr("log")), c.vector) << "the handler logged its entry";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Catch,
    ::testing::Values(
        CatchCase{"trap", {0x7FE00008}, kMe | kRi, 0, "05", 0x700, 0, 0x00020000},
        CatchCase{"illegal", {0x00000000}, kMe | kRi, 0, "04", 0x1000, 0, 0},
        CatchCase{"sc", {0x44000002}, kMe | kRi, 0, "05", 0xC00, 1, 0},
        CatchCase{"privileged", {0x7C6000A6}, kPr | kMe | kRi, 0, "04", 0x700, 0, 0x00040000},
        CatchCase{"trace", {0x60000000}, kMe | kRi | kSe, 0, "05", 0xD00, 1, 0},
        CatchCase{"unmapped_load", {0x60000000, 0x80640000}, kMe | kRi, 0x500000, "0a", 0x200, 1, 0},
        CatchCase{"alignment", {0x7C602028}, kMe | kRi, 0x3FC102, "0a", 0x600, 0, 0},  // lwarx r3, 0, r4
        CatchCase{"alignment_stmw", {0xBF840002}, kMe | kRi, 0x3FC100, "0a", 0x600, 0, 0},  // stmw r28, 2(r4)
        CatchCase{"alignment_stfd", {0xD8240002}, kMe | kRi | kFp, 0x3FC100, "0a", 0x600, 0, 0},  // stfd f1, 2(r4)
        CatchCase{"decrementer", {}, kMe | kRi | kEe, 0, "05", 0x900, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --watchdog reset with a short count and nothing serving it: under catch
// the expiry stops at the system reset slot, where the core starts again,
// as the other entries stop at their vectors.
class ResetCatch : public GuestStub {
 protected:
  ResetCatch() : GuestStub("guest-vectors.elf", resetting()) {}
  static MachineConfig resetting() {
    MachineConfig c;
    c.sypcr_at_reset = 0x00100005;  // SWTC 16 x 2048 clocks, SWE, SWP: 1.6384 ms at 20 MHz
    c.watchdog_resets = true;
    return c;
  }
};

TEST_F(ResetCatch, WatchdogResetStopsAtTheResetSlot) {
  place(addr("scratch"), {}, kMe | kRi, 0);
  start();
  EXPECT_EQ(monitor("catch on"), "OK");
  const Stop stop = resume();
  EXPECT_EQ(stop.reply.substr(0, 3), "T05") << stop.reply << "\n" << stop.text;
  const std::uint32_t reset_slot = addr("gInterruptVectorTable") + 0x100;
  EXPECT_EQ(stop_reg(stop.reply, kPcReg), reset_slot) << stop.reply;
  EXPECT_NE(stop.text.find("exception: system reset, vector " + mpc555::hex32(reset_slot)), std::string::npos)
      << stop.text;
  const Stop again = resume();
  EXPECT_EQ(stop_reg(again.reply, kPcReg), reset_slot) << "the next expiry stops there again: " << again.reply;
}

// The watchdog off, so that the board comes to wait with nothing due.
class Monitor : public GuestStub {
 protected:
  Monitor() : GuestStub("guest-vectors.elf", watchdog_off()) {}
  static MachineConfig watchdog_off() {
    MachineConfig c;
    c.sypcr_at_reset = 0xFFFFFF03;  // SWE clear
    return c;
  }
};

// `monitor catch` reports the setting, refuses other words, and `monitor
// help` lists every command; a detach ends the catch, so the firmware runs
// on free past its exceptions.
TEST_F(Monitor, CatchSettingHelpAndDetach) {
  place(addr("scratch"), {0x7FE00008}, kMe | kRi, 0);
  machine_->set_gpr(30, addr("log"));
  start(false);
  struct Case {
    const char* command;
    const char* reply;
    const char* says;
  };
  const Case cases[] = {
      {"catch", "OK", "catch off: exceptions go to their handlers without a stop\n"},
      {"catch on", "OK", "catch on: every exception entry stops before its handler\n"},
      {"catch", "OK", "catch on: every exception entry stops before its handler\n"},
      {"catch maybe", "E01", "usage: monitor catch [on|off]\n"},
      {"catch", "OK", "catch on: every exception entry stops before its handler\n"},
      {"info now", "E01", "usage: monitor info\n"},
  };
  for (const Case& c : cases) {
    std::string said;
    EXPECT_EQ(monitor(c.command, &said), c.reply) << c.command;
    EXPECT_EQ(said, c.says) << c.command;
  }
  std::string help;
  EXPECT_EQ(monitor("help", &help), "OK");
  for (const char* line : {"monitor reset ", "monitor info ", "monitor catch [on|off] ", "monitor help "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << " missing from:\n" << help;
  }

  EXPECT_EQ(client_->request("D"), "OK");
  client_.reset();
  ASSERT_TRUE(wait_idle()) << "the trap's entry stopped a detached board";
  EXPECT_EQ(machine_->read32(addr("log")), 0x700u);
}

// A real gdb on irq-echo: with catch on, `continue` stops at the
// decrementer's and the receiver's entries, where gdb reads SRR0 and
// `stepi` goes on into the handler.
class CatchSession : public GdbSession {
 protected:
  CatchSession() : GdbSession(std::string(MPC555_IMAGE_DIR) + "/irq-echo.elf") {}
};

TEST_F(CatchSession, StopsAtTheTickAndTheReceiveInterrupt) {
  const std::uint8_t key = 'x';
  machine_->queue_rx(1, std::span(&key, 1));
  listen();
  const std::uint32_t table = addr("gInterruptVectorTable");
  const std::string out = run_gdb(R"(monitor catch on
python
seen = set()
for _ in range(40):
    gdb.execute('continue')
    pc = int(gdb.parse_and_eval('$pc')) & 0xffffffff
    if pc not in seen:
        seen.add(pc)
        print('ENTRY %x SRR0 %x' % (pc, int(gdb.parse_and_eval('$srr0')) & 0xffffffff))
        gdb.execute('stepi')
        print('STEPPED %x' % (int(gdb.parse_and_eval('$pc')) & 0xffffffff))
    if len(seen) == 2:
        break
end
monitor catch off
detach
)");
  char want[64];
  for (const std::uint32_t vector : {table + 0x500, table + 0x900}) {
    std::snprintf(want, sizeof want, "ENTRY %x SRR0 ", vector);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    std::snprintf(want, sizeof want, "STEPPED %x", vector + 4);
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
  EXPECT_NE(out.find("Program received signal SIGTRAP"), std::string::npos) << out;
  EXPECT_NE(out.find("exception: decrementer, SRR0 "), std::string::npos) << out;
  EXPECT_NE(out.find("exception: external interrupt, SRR0 "), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;
  EXPECT_EQ(result(), 0);
}

// Stopping at each entry and going on changes nothing the board does: the
// same entries, instructions and time as a run that catches nothing.
TEST(CatchingMachine, TakesNoTimeAndNoInstructions) {
  const auto image = emutest::guest_image("guest-vectors.elf");
  struct Result {
    std::uint64_t instructions;
    Picos now;
    std::vector<std::uint32_t> log;
    int caught = 0;
  };
  auto run = [&](bool catching) {
    Machine m(image);
    const std::uint32_t code = m.addr_of("scratch");
    const std::uint32_t words[] = {0x7FE00008, 0x44000002, 0x60000000, 0x80640000, kBranchToSelf};  // trap, sc, nop, lwz
    for (std::size_t i = 0; i < std::size(words); ++i) m.write32(code + 4 * static_cast<std::uint32_t>(i), words[i]);
    m.set_gpr(4, 0x500000);
    m.set_gpr(30, m.addr_of("log"));
    m.set_spr(22, 5);
    m.set_msr(kMe | kRi | kEe);
    m.set_pc(code);
    m.set_catch_exceptions(catching);
    Result r{};
    const RunLimits limits{100 * emutest::kUs, std::nullopt};
    StopInfo stop = m.run(limits);
    for (; stop.reason == StopReason::Caught && r.caught < 10; stop = m.run(limits)) ++r.caught;
    EXPECT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
    r.instructions = m.instructions();
    r.now = m.now();
    for (std::uint32_t a = m.addr_of("log"); a < m.gpr(30); a += 24) r.log.push_back(m.read32(a));
    return r;
  };
  const Result plain = run(false);
  const Result caught = run(true);
  EXPECT_EQ(plain.log, (std::vector<std::uint32_t>{0x700, 0xC00, 0x200, 0x900}));
  EXPECT_EQ(caught.caught, 4);
  EXPECT_EQ(caught.log, plain.log);
  EXPECT_EQ(caught.instructions, plain.instructions);
  EXPECT_EQ(caught.now, plain.now);
}

// gdb names the signal of an unserved exception and shows where it stands.
class UnservedSession : public GdbSession {
 protected:
  UnservedSession() : GdbSession(emutest::guest_path("guest-lib.elf")) {}
};

TEST_F(UnservedSession, IllegalWordIsSigill) {
  machine_->set_pc(addr("illegal"));
  listen();
  const std::string out = run_gdb(R"(continue
printf "PC %x\n", $pc
detach
)");
  EXPECT_NE(out.find("unserved CPU exception: illegal instruction 0x00000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Program received signal SIGILL, Illegal instruction."), std::string::npos) << out;
  char want[32];
  std::snprintf(want, sizeof want, "PC %x", addr("illegal"));
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(result(), 5) << "the detach ends the run as the fault does";
}

// A watchdog that runs out stops gdb too: with a signal gdb stops on (it
// would pass SIGALRM back at once, and the board would stop again, for ever).
class WatchdogSession : public GdbSession {
 protected:
  WatchdogSession() : GdbSession(emutest::guest_path("guest-lib.elf"), short_watchdog()) {}
  static MachineConfig short_watchdog() {
    MachineConfig c;
    c.sypcr_at_reset = 0x00100005;  // 1.6 ms at 20 MHz
    return c;
  }
};

TEST_F(WatchdogSession, TimeoutIsSigxcpu) {
  machine_->set_pc(addr("spin"));
  listen();
  const std::string out = run_gdb(R"(continue
printf "PC %x\n", $pc
detach
)");
  EXPECT_NE(out.find("watchdog timeout at pc"), std::string::npos) << out;
  EXPECT_NE(out.find("Program received signal SIGXCPU"), std::string::npos) << out;
  char want[32];
  std::snprintf(want, sizeof want, "PC %x", addr("spin"));
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(result(), 4);
}

}  // namespace
}  // namespace mpc555::gdb

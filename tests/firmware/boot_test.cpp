// Both images booted in the emulator: the greeting loop on the wire, the
// order of the SCI set-up and of the watchdog service in both waits, the
// flash start-up and bring-up sequence, zeroed data and the stack.
#include <map>
#include <regex>
#include <set>

#include "harness.hpp"

namespace fwtest {
namespace {

struct ImageCase {
  const char* name;
  const char* file;
};
const ImageCase kImages[] = {{"ram", "hello-ram.elf"}, {"flash", "hello-flash.elf"}};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.file; }

class Boot : public testing::TestWithParam<ImageCase> {};
INSTANTIATE_TEST_SUITE_P(Images, Boot, testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

// Greeting sent, all of it out on the line, main waiting in GetSByte.
std::unique_ptr<Machine> waiting_after_first_greeting(const std::string& file) {
  auto m = make_machine(file);
  run_to(*m, "serial::GetSByte");
  let_frames_pass(*m, 4);
  return m;
}

TEST_P(Boot, GreetsOnSci1AfterAnyReceivedByteAndSendsNothingOnSci2) {
  auto m = waiting_after_first_greeting(GetParam().file);
  EXPECT_EQ(m->take_tx(1), greeting_on_wire()) << "first output is the greeting itself";
  EXPECT_TRUE(m->take_tx(2).empty());
  const auto waiting = m->snapshot();

  for (unsigned value = 0; value < 256; ++value) {
    m->restore(*waiting);
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    m->queue_rx(1, std::span(&byte, 1));
    ASSERT_NO_FATAL_FAILURE(run_to(*m, "serial::GetSByte"));
    let_frames_pass(*m, 4);
    ASSERT_EQ(m->take_tx(1), greeting_on_wire()) << "after byte 0x" << std::hex << value;
    ASSERT_TRUE(m->take_tx(2).empty()) << "after byte 0x" << std::hex << value;
    ASSERT_EQ(m->read8(m->addr_of("serial::SByte")), byte) << "the byte stays in SByte, unechoed";
    ASSERT_EQ(m->read16(m->addr_of("serial::ioport")), 0u);
  }
}

TEST_P(Boot, SetsUpSci1ThenSci2BeforeTheFirstByte) {
  auto m = make_machine(GetParam().file);
  Recorder rec(*m);
  run_to(*m, "serial::GetSByte");
  std::vector<Access> sci;
  for (const auto& a : rec.bus) {
    if (a.addr >= kSci[1] && a.addr < kSci[1] + 8 && !(a.addr == kSci[1] + kSr)) {
      sci.push_back(a);
    } else if (a.addr >= kSci[2] && a.addr < kSci[2] + 8) {
      sci.push_back(a);
    }
  }
  ASSERT_GE(sci.size(), 5u);
  const std::vector<Access> setup = {
      {true, kSci[1] + kSccr0, 2, 0x0041, "SCC1R0"},
      {true, kSci[1] + kSccr1, 2, 0x000C, "SCC1R1"},
      {true, kSci[2] + kSccr0, 2, 0x0041, "SCC2R0"},
      {true, kSci[2] + kSccr1, 2, 0x000C, "SCC2R1"},
  };
  EXPECT_EQ(std::vector<Access>(sci.begin(), sci.begin() + 4), setup);
  for (std::size_t i = 4; i < sci.size(); ++i) {
    EXPECT_EQ(sci[i].addr, kSci[1] + kDr) << "after set-up only SCI1 data writes (and status reads): " << sci[i];
  }
}

TEST_P(Boot, ServicesTheWatchdogOncePerStatusReadInTheOrderOfEachWait) {
  auto m = make_machine(GetParam().file);
  Recorder rec(*m);
  run_to(*m, "serial::GetSByte");
  let_frames_pass(*m, 3);  // some passes of the receive wait
  const std::uint8_t key = 'k';
  m->queue_rx(1, std::span(&key, 1));
  run_to(*m, "serial::GetSByte");

  // Transmit: status, then service, until TDRE; then the data write.
  // Receive: service, then status, until RDRF; then the data read.
  const std::string greeting = "((Sab)+W){15}";
  const std::regex expected("^" + greeting + "(abS){2,}R" + greeting + "$");
  const std::string trace = rec.waits(1);
  EXPECT_TRUE(std::regex_match(trace, expected)) << trace;
  const auto sci2 = rec.on_channel(2);
  ASSERT_EQ(sci2.size(), 2u) << "SCI2 is set up and never used";
  EXPECT_EQ(sci2[0].addr, kSci[2] + kSccr0);
  EXPECT_EQ(sci2[1].addr, kSci[2] + kSccr1);
  // delay() and the set-up make no service: the first comes with the first byte.
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), 'S');
}

TEST_P(Boot, AByteArrivingDuringTheGreetingEndsTheNextWaitAtOnce) {
  auto m = waiting_after_first_greeting(GetParam().file);
  m->take_tx(1);
  // The second byte lands while the answer to the first is going out.
  const Bytes two = {'x', 'y'};
  m->queue_rx(1, two);
  Recorder rec(*m);
  run_to(*m, "serial::GetSByte");  // greeting 2 sent
  run_to(*m, "serial::GetSByte");  // greeting 3 sent
  const std::string greeting = "((Sab)+W){15}";
  const std::string trace = rec.waits(1);
  // The wait under way when recording began, then one single pass.
  EXPECT_TRUE(std::regex_match(trace, std::regex("^[abS]*R" + greeting + "abSR" + greeting + "$"))) << trace;
  EXPECT_EQ(m->read8(m->addr_of("serial::SByte")), 'y');
}

TEST_P(Boot, EveryGlobalReadsZeroAtMainWhateverSramHeld) {
  for (auto fill : {MachineConfig::Fill::Byte, MachineConfig::Fill::Random}) {
    MachineConfig config;
    config.fill = fill;
    config.fill_byte = 0xA5;
    config.fill_seed = 7;
    auto m = make_machine(GetParam().file, config);
    run_to(*m, "main");
    EXPECT_EQ(m->read8(m->addr_of("serial::SByte")), 0u);
    EXPECT_EQ(m->read8(m->addr_of("serial::echo")), 0u);
    EXPECT_EQ(m->read16(m->addr_of("serial::ioport")), 0u);
    EXPECT_EQ(m->read16(m->addr_of("serial::Rcount")), 0u);
    EXPECT_EQ(m->read16(m->addr_of("serial::Wcount")), 0u);
    EXPECT_EQ(m->read32(m->addr_of("serial::Addr")), 0u);
    EXPECT_EQ(read_bytes(*m, m->addr_of("serial::inbuf"), 128), Bytes(128, 0));
    // main runs in a frame of its own below the initial one, whose back
    // chain ends the chain of frames.
    EXPECT_EQ(m->read32(0x3FFFC0), 0u);
    EXPECT_LT(m->gpr(1), 0x3FFFC0u);
  }
}

TEST_P(Boot, MainStartsWithBothSmallDataBasesSet) {
  auto m = make_machine(GetParam().file);
  run_to(*m, "main");
  EXPECT_EQ(m->gpr(2), m->addr_of("_SDA2_BASE_"));
  EXPECT_EQ(m->gpr(13), m->addr_of("_SDA_BASE_"));
}

// Passes are counted as runs of the target of delay's one backward branch,
// so the count holds whatever registers and layout a rebuild picks.
TEST_P(Boot, DelayMakesFiveHundredPassesAndNoRegisterAccess) {
  auto m = make_machine(GetParam().file);
  run_to(*m, "delay");
  const std::uint32_t back = m->lr();
  Recorder rec(*m);
  std::map<std::uint32_t, unsigned> runs;  // executions by address
  std::set<std::uint32_t> heads;           // targets of backward branches
  for (int i = 0; i < 20'000 && m->pc() != back; ++i) {
    const std::uint32_t at = m->pc();
    ++runs[at];
    ASSERT_EQ(m->step().reason, mpc555::StopReason::Step);
    if (m->pc() < at && m->pc() != back) {
      heads.insert(m->pc());
    }
  }
  ASSERT_EQ(m->pc(), back) << "delay returns to main";
  ASSERT_EQ(heads.size(), 1u) << "one loop";
  EXPECT_EQ(runs[*heads.begin()], 500u);
  EXPECT_TRUE(rec.bus.empty()) << rec.bus.front();
}

TEST_P(Boot, StackStaysAboveItsEndAndTheHeapIsNeverWritten) {
  auto m = make_machine(GetParam().file);
  Recorder rec(*m);
  run_to(*m, "serial::GetSByte");
  const Bytes keys = {'a', 'b'};
  m->set_rx_paced(1, true);
  m->queue_rx(1, keys);
  run_to(*m, "serial::GetSByte");
  run_to(*m, "serial::GetSByte");
  const std::uint32_t heap = m->addr_of("__HEAP_START"), sp_end = m->addr_of("__SP_END");
  std::uint32_t lowest = m->addr_of("__SP_INIT");
  for (const auto& s : rec.ram) {
    EXPECT_FALSE(s.addr + s.size > heap && s.addr < sp_end) << "store at 0x" << std::hex << s.addr;
    if (s.addr >= sp_end) {
      lowest = std::min(lowest, s.addr);
    }
  }
  RecordProperty("stack_bytes_used", std::to_string(m->addr_of("__SP_INIT") - lowest));
}

TEST(FlashBoot, WritesImmrAndBbcmcrThenTheBringUpSequenceBeforeAnyGlobal) {
  auto m = make_machine("hello-flash.elf");
  Recorder rec(*m);
  run_to(*m, "__init_main");
  const std::vector<Access> expected = {
      {true, kSprImmr, 4, 0xFFF00800, "IMMR"},    {true, kSprBbcmcr, 4, 0x00000000, "BBCMCR"},
      {true, 0x2FC000, 4, 0x00420800, "SIUMCR"},  {true, 0x2FC004, 4, 0x0000FF88, "SYPCR"},
      {true, 0x2FC100, 4, 0x00400003, "BR0"},     {true, 0x2FC104, 4, 0xFFF80022, "OR0"},
      {true, 0x2FC108, 4, 0x00800003, "BR1"},     {true, 0x2FC10C, 4, 0xFFF80002, "OR1"},
      {true, 0x2FC110, 4, 0x00C00003, "BR2"},     {true, 0x2FC114, 4, 0xFFFE0022, "OR2"},
      {true, 0x2FC118, 4, 0x01000403, "BR3"},     {true, 0x2FC11C, 4, 0xFFFE0FF1, "OR3"},
      {true, 0x2FC140, 4, 0x00000000, "DMBR"},    {true, 0x2FC144, 4, 0x00000000, "DMOR"},
      {true, 0x2FC280, 4, 0x00010000, "SCCR"},    {true, 0x2FC284, 4, 0x00400000, "PLPRCR"},
      {true, 0x300000, 2, 0x0000, "DPTMCR"},      {true, 0x300004, 2, 0xFFA0, "RAMBAR"},
      {true, 0x305014, 2, 0x0000, "PORTQS"},      {true, 0x305016, 2, 0x0000, "PQSPAR_DDRQS"},
      {true, 0x306100, 2, 0x0000, "MPIOSMDR"},    {true, 0x306102, 2, 0x0000, "MPIOSMDDR"},
      {true, 0x306800, 2, 0x0000, "MIOS1TPCR"},   {true, 0x380000, 2, 0x0000, "SRAMMCR"},
      {true, 0x2FC024, 4, 0x00000000, "SGPIODT1"}, {true, 0x2FC028, 4, 0x00000000, "SGPIODT2"},
      {true, 0x2FC02C, 4, 0x00000000, "SGPIOCR"}, {true, 0x2FC030, 4, 0x00000000, "EMCR"},
      {true, 0x307F80, 4, 0x00000000, "UMCR"},
  };
  ASSERT_EQ(rec.bus.size(), expected.size()) << "nothing else, and no read, before the runtime start-up";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Names are the emulator's; addresses, widths and values are the contract.
    EXPECT_EQ(rec.bus[i].write, expected[i].write) << i;
    EXPECT_EQ(rec.bus[i].addr, expected[i].addr) << i << ": " << rec.bus[i];
    EXPECT_EQ(rec.bus[i].width, expected[i].width) << i << ": " << rec.bus[i];
    EXPECT_EQ(rec.bus[i].value, expected[i].value) << i << ": " << rec.bus[i];
  }
  // The only RAM store so far opens the initial frame, before IMMR: inithw
  // touches no RAM, its stack included, and no global is written.
  ASSERT_EQ(rec.ram.size(), 1u);
  EXPECT_EQ(rec.ram[0].addr, 0x3FFFC0u);
  EXPECT_EQ(rec.ram[0].bus_index, 0u);
}

TEST(RamBoot, StartedAtTheLoadAddressItBehavesAsAtItsEntryAndWritesNoSpr) {
  std::vector<Access> traces[2];
  Bytes sent[2];
  std::uint32_t sp[2];
  for (int i = 0; i < 2; ++i) {
    MachineConfig config;
    if (i == 1) {
      config.start_pc = 0x3FA000;
    }
    auto m = make_machine("hello-ram.elf", config);
    EXPECT_EQ(m->pc(), i == 0 ? 0x3FA004u : 0x3FA000u);
    Recorder rec(*m);
    run_to(*m, "main");
    sp[i] = m->gpr(1);
    run_to(*m, "serial::GetSByte");
    traces[i] = rec.bus;
    sent[i] = rec.sent(1);
    for (const auto& a : rec.bus) {
      EXPECT_FALSE(a.name == "IMMR" || a.name == "BBCMCR") << a;
      EXPECT_NE(a.addr, 0x2FC000u) << "inithw must not run in the RAM image";
    }
  }
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_EQ(sent[1], greeting_on_wire());
  EXPECT_EQ(sp[0], sp[1]);
}

// Nothing calls exit, and main never returns; called all the same, it
// stops on its zero word, which no handler of the image serves.
TEST(RamBoot, ExitStopsOnItsZeroWordWithAnUnservedException) {
  auto m = make_machine("hello-ram.elf");
  run_to(*m, "main");
  const auto routine = m->image().find("exit");
  ASSERT_TRUE(routine);
  const auto result = m->call("exit", {3}, 10'000);
  EXPECT_EQ(result.stop.reason, mpc555::StopReason::CpuException) << result.stop.message;
  EXPECT_EQ(result.stop.exit_code(), 5);
  EXPECT_GE(result.stop.pc, routine->addr);
  EXPECT_LT(result.stop.pc, routine->addr + routine->size);
  EXPECT_EQ(m->read32(result.stop.pc), 0u) << result.stop.message;
  EXPECT_EQ(m->pc(), result.stop.pc);
}

}  // namespace
}  // namespace fwtest

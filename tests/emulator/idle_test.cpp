// Skipping idle poll passes must be the same as running them: the register
// accesses of a run with skipping, with each reported skip expanded into
// its passes, equal those of the same run without skipping, access for
// access, time for time; and the run ends in the same state.
#include "guest.hpp"
#include "util/hex.hpp"

namespace emutest {
namespace {

using mpc555::IdleSkip;
using mpc555::RunLimits;

struct Event {
  Picos time;
  std::uint32_t pc, addr, value;
  unsigned width;
  bool write;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.time << " pc " << std::hex << e.pc << (e.write ? " W " : " R ") << e.addr << "=" << e.value
            << std::dec;
}

// Every access, skipped passes included.
class FullStream : public mpc555::BusObserver {
 public:
  explicit FullStream(Machine& m) : m_(m) {
    m.bus().add_observer(*this);
    m.set_skip_observer([this](const IdleSkip& s) {
      ++skips;
      for (std::uint64_t k = 0; k < s.passes; ++k) {
        for (const BusEvent& e : s.pass) {
          const Picos t = e.time - s.pass.front().time + s.start + k * s.pass_time;
          events.push_back(Event{t, e.pc, e.addr, e.value, e.width, e.write});
        }
      }
    });
  }
  ~FullStream() override {
    m_.bus().remove_observer(*this);
    m_.set_skip_observer(nullptr);
  }
  void on_access(const BusEvent& e) override {
    events.push_back(Event{e.time, e.pc, e.addr, e.value, e.width, e.write});
  }
  std::vector<Event> events;
  unsigned skips = 0;

 private:
  Machine& m_;
};

struct Outcome {
  std::vector<Event> events;
  mpc555::StopInfo stop;
  Picos end;
  std::uint64_t instructions;
  std::vector<std::uint8_t> tx;
  std::uint64_t services;
  Picos watchdog_expiry;
  unsigned skips;
};

struct Scenario {
  const char* name;
  std::optional<std::uint32_t> sypcr;
  // Sets the machine up and runs it.
  mpc555::StopInfo (*run)(Machine&);
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

Outcome play(const Scenario& s, bool skip) {
  MachineConfig config;
  config.skip_idle = skip;
  config.sypcr_at_reset = s.sypcr;
  Machine m(guest_image("guest-lib.elf"), config);
  FullStream stream(m);
  Outcome o;
  o.stop = s.run(m);
  o.end = m.now();
  o.instructions = m.instructions();
  o.tx = m.take_tx(1);
  o.services = m.board().watchdog().services();
  o.watchdog_expiry = m.board().watchdog().expiry();
  o.events = std::move(stream.events);
  o.skips = stream.skips;
  return o;
}

std::uint32_t at(Machine& m, const char* symbol) { return m.addr_of(symbol); }

const Scenario kScenarios[] = {
    // Transmit waits: three bytes back to back, the shifter sets TDRE.
    {"transmit_waits", std::nullopt,
     [](Machine& m) {
       m.call("sci_init", {kSci1});
       const std::uint32_t text = at(m, "scratch");
       m.write32(text, 0x41424300);  // "ABC"
       return m.call("sci_send", {kSci1, text, 3}, 10'000'000).stop;
     }},
    // A receive wait ended by a byte queued while it runs.
    {"receive_wait", std::nullopt,
     [](Machine& m) {
       m.set_pc(at(m, "wait_service"));
       m.run(RunLimits{2 * kMs, std::nullopt});
       const std::uint8_t key = 'k';
       m.queue_rx(1, std::span(&key, 1));
       return m.run_until(at(m, "ws_got"), RunLimits{20 * kMs, std::nullopt});
     }},
    // A serviced wait with the watchdog at its shortest count that still
    // fits a pass: it never times out.
    {"serviced_short_watchdog", 0x00400004u,  // SWTC 64 clocks, SWE
     [](Machine& m) {
       m.set_pc(at(m, "wait_service"));
       return m.run(RunLimits{50 * kMs, std::nullopt});
     }},
    // A wait that never services the watchdog times out where it would.
    {"unserviced_watchdog", 0x00100005u,  // SWTC 16 x 2048 clocks, SWE, SWP
     [](Machine& m) {
       m.set_pc(at(m, "wait_noservice"));
       return m.run(RunLimits{kMs * 1000, std::nullopt});
     }},
};

class SkipEquivalence : public ::testing::TestWithParam<Scenario> {};

TEST_P(SkipEquivalence, SkippedRunMatchesTheRunOfEveryPass) {
  const Outcome skipped = play(GetParam(), true);
  const Outcome full = play(GetParam(), false);
  EXPECT_GT(skipped.skips, 0u) << "nothing was skipped: the scenario does not test skipping";
  EXPECT_EQ(skipped.stop.reason, full.stop.reason);
  EXPECT_EQ(skipped.stop.pc, full.stop.pc);
  EXPECT_EQ(skipped.end, full.end);
  EXPECT_EQ(skipped.instructions, full.instructions);
  EXPECT_EQ(skipped.tx, full.tx);
  EXPECT_EQ(skipped.services, full.services);
  EXPECT_EQ(skipped.watchdog_expiry, full.watchdog_expiry);
  ASSERT_EQ(skipped.events.size(), full.events.size());
  for (std::size_t i = 0; i < full.events.size(); ++i) {
    ASSERT_EQ(skipped.events[i], full.events[i]) << "access " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SkipEquivalence, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdleSkip, ServicedWatchdogNeverTimesOutOverLongIdle) {
  MachineConfig config;
  config.sypcr_at_reset = 0x00400004;  // 64 clocks: a few passes
  Machine m(guest_image("guest-lib.elf"), config);
  m.set_pc(m.addr_of("wait_service"));
  const auto stop = m.run(RunLimits{60 * mpc555::kPicosPerSecond, std::nullopt});
  EXPECT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
  EXPECT_GT(m.skipped_passes(), 1'000'000u);
}

TEST(IdleSkip, UnservicedWatchdogTimesOutAtItsCount) {
  MachineConfig config;
  config.sypcr_at_reset = 0x00100005;  // 16 x 2048 clocks from reset
  Machine m(guest_image("guest-lib.elf"), config);
  m.set_pc(m.addr_of("wait_noservice"));
  const auto stop = m.run();
  EXPECT_EQ(stop.reason, StopReason::WatchdogTimeout);
  EXPECT_EQ(stop.exit_code(), 4);
  EXPECT_EQ(m.now(), 16 * 2048 * kCycle20MHz);
  const std::string expected = "watchdog timeout at pc " + mpc555::hex32(m.pc());
  EXPECT_EQ(stop.message, expected);
}

// With no bound, no handler and nothing due, waiting is for ever: the run
// ends instead of spinning.
TEST(IdleSkip, WaitWithNothingDueEndsTheRun) {
  MachineConfig config;
  config.sypcr_at_reset = 0;  // watchdog off
  Machine m(guest_image("guest-lib.elf"), config);
  m.set_pc(m.addr_of("wait_service"));
  EXPECT_EQ(m.run().reason, StopReason::Quit);
  m.set_pc(m.addr_of("spin"));
  EXPECT_EQ(m.run().reason, StopReason::Quit);
}

// A handler that does not block lets time skip on to the bound, in a poll
// loop and in a branch to self alike; with no bound the wait is for ever.
TEST(IdleSkip, NonBlockingHandlerSkipsToTheBound) {
  MachineConfig config;
  config.sypcr_at_reset = 0;  // watchdog off: nothing is ever due
  Machine m(guest_image("guest-lib.elf"), config);
  unsigned calls = 0;
  // Ends the run after many calls, so a wait that is not skipped shows
  // as a Quit instead of a test that runs for ever.
  m.set_idle_handler([&](Machine&, Picos) { return ++calls < 1000; }, Machine::IdleMode::NonBlocking);
  for (const char* loop : {"wait_service", "spin"}) {
    SCOPED_TRACE(loop);
    m.reset();
    calls = 0;
    m.set_pc(m.addr_of(loop));
    const auto stop = m.run(RunLimits{2'000 * kMs, std::nullopt});
    EXPECT_EQ(stop.reason, StopReason::TimeLimit) << stop.message;
    EXPECT_EQ(m.now(), 2'000 * kMs);
    EXPECT_LE(calls, 3u);
    calls = 0;
    EXPECT_EQ(m.run().reason, StopReason::Quit);
    EXPECT_LE(calls, 3u);
  }
}

// The idle handler sees what is due; input it queues ends the wait.
TEST(IdleSkip, IdleHandlerQueuesInput) {
  MachineConfig config;
  config.sypcr_at_reset = 0x00400004;
  Machine m(guest_image("guest-lib.elf"), config);
  std::vector<Picos> seen;
  m.set_idle_handler([&](Machine& mm, Picos next) {
    seen.push_back(next);
    if (seen.size() == 3) {
      const std::uint8_t key = 'z';
      mm.queue_rx(1, std::span(&key, 1));
    }
    return true;
  });
  m.call("sci_init", {kSci1});
  const auto r = m.call("sci_recv", {kSci1}, 100'000'000);
  ASSERT_TRUE(r.returned()) << r.stop.message;
  EXPECT_EQ(r.r3, 'z');
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], mpc555::kNever);  // the serviced watchdog is no event
}


// The core's state is the guest's while it runs: a handler cannot change
// a register under the idle proof, nor memory.
TEST(IdleSkip, IdleHandlerCannotChangeTheCore) {
  MachineConfig config;
  config.sypcr_at_reset = 0;
  Machine m(guest_image("guest-lib.elf"), config);
  bool refused = false, memory_refused = false;
  m.set_idle_handler([&](Machine& mm, Picos) {
    try {
      mm.set_gpr(5, 1);
    } catch (const std::logic_error&) {
      refused = true;
    }
    const std::uint8_t b = 1;
    memory_refused = !mm.write_memory(mm.addr_of("scratch"), std::span(&b, 1));
    return false;
  });
  m.set_pc(m.addr_of("spin"));
  EXPECT_EQ(m.run().reason, StopReason::Quit);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(memory_refused);
}

// ---- The idle proof: the state at two anchors the same, or not ----
// Loops written into SRAM by the host: a status read as the anchor, then
// a store by one of the paths SRAM can change by.

constexpr std::uint32_t kCode = 0x3FE000;
constexpr std::uint32_t kFlag = 0x3FC800;       // on a page without code
constexpr std::uint32_t kSplitFlag = 0x3F9900;  // in the page the SRAM starts inside

std::uint32_t d_form(std::uint32_t op, unsigned rt, unsigned ra, std::uint32_t d) {
  return op << 26 | rt << 21 | ra << 16 | (d & 0xFFFF);
}
std::uint32_t lis(unsigned rt, std::uint32_t v) { return d_form(15, rt, 0, v); }
std::uint32_t ori(unsigned ra, unsigned rs, std::uint32_t v) { return d_form(24, rs, ra, v); }
std::uint32_t li(unsigned rt, std::uint32_t v) { return d_form(14, rt, 0, v); }
std::uint32_t lhz(unsigned rt, unsigned ra) { return d_form(40, rt, ra, 0); }
std::uint32_t lwz(unsigned rt, unsigned ra) { return d_form(32, rt, ra, 0); }
std::uint32_t stw(unsigned rs, unsigned ra) { return d_form(36, rs, ra, 0); }
std::uint32_t stmw(unsigned rs, unsigned ra) { return d_form(47, rs, ra, 0); }
std::uint32_t dcbz(unsigned ra) { return 31u << 26 | ra << 16 | 1014u << 1; }
std::uint32_t cmpwi(unsigned ra, std::uint32_t v) { return d_form(11, 0, ra, v); }
std::uint32_t b(std::int32_t words) { return 18u << 26 | (static_cast<std::uint32_t>(words * 4) & 0x3FFFFFC); }
std::uint32_t beq(std::int32_t words) { return 0x41820000 | (static_cast<std::uint32_t>(words * 4) & 0xFFFC); }

// r3 the status register, r4 the flag, r5 = 7, r30 = r31 = 0.
std::vector<std::uint32_t> setup(std::uint32_t flag) {
  return {lis(3, 0x30), ori(3, 3, 0x500C), lis(4, flag >> 16), ori(4, 4, flag), li(5, 7), li(30, 0), li(31, 0)};
}

struct StorePath {
  const char* name;
  std::uint32_t flag;
  std::uint32_t clear;  // stores 0 to the flag (r30, r31 are 0)
};
void PrintTo(const StorePath& p, std::ostream* os) { *os << p.name; }

const StorePath kStorePaths[] = {
    {"stw", kFlag, stw(30, 4)},
    {"stmw", kFlag, stmw(30, 4)},  // made by a helper, two words
    {"dcbz", kFlag, dcbz(4)},      // a whole cache line
    {"split_page", kSplitFlag, stw(30, 4)},  // served by the page's callbacks
};

struct LoopRun {
  mpc555::StopInfo stop;
  Picos end;
  std::uint64_t instructions, skipped;
  std::uint32_t flag;
};

LoopRun run_loop(const std::vector<std::uint32_t>& code, std::uint32_t flag, bool skip, Picos bound) {
  MachineConfig config;
  config.skip_idle = skip;
  config.sypcr_at_reset = 0;  // watchdog off: the loop needs no service
  Machine m(guest_image("guest-lib.elf"), config);
  m.write32(flag, 7);
  for (std::size_t i = 0; i < code.size(); ++i) m.write32(kCode + 4 * static_cast<std::uint32_t>(i), code[i]);
  m.set_pc(kCode);
  LoopRun r;
  r.stop = m.run(RunLimits{bound, std::nullopt});
  r.end = m.now();
  r.instructions = m.instructions();
  r.skipped = m.skipped_passes();
  r.flag = m.read32(flag);
  return r;
}

class StorePaths : public ::testing::TestWithParam<StorePath> {};

// Each pass stores what memory holds already: the loop is idle, whichever
// path its store takes, and skipping it ends where running it does.
TEST_P(StorePaths, AStoreOfTheSameValueKeepsTheLoopIdle) {
  std::vector<std::uint32_t> code = setup(GetParam().flag);
  code.insert(code.end(), {lhz(6, 3), GetParam().clear, b(-2)});
  const LoopRun skipped = run_loop(code, GetParam().flag, true, 20 * kMs);
  const LoopRun full = run_loop(code, GetParam().flag, false, 20 * kMs);
  EXPECT_EQ(skipped.stop.reason, StopReason::TimeLimit) << skipped.stop.message;
  EXPECT_GT(skipped.skipped, 1000u);
  EXPECT_EQ(skipped.end, full.end);
  EXPECT_EQ(skipped.instructions, full.instructions);
  EXPECT_EQ(skipped.flag, 0u);
}

// Each pass flips the flag, set by a plain store and cleared by the path
// under test, with the same accesses, length and registers at every
// anchor: only memory tells the passes apart, and nothing may be skipped.
TEST_P(StorePaths, AStoreThatChangesMemoryIsSeenOnEveryPass) {
  std::vector<std::uint32_t> code = setup(GetParam().flag);
  code.insert(code.end(), {
                              lhz(6, 3),          // loop: the anchor
                              lwz(7, 4),          //
                              cmpwi(7, 0),        //
                              beq(3),             // to set
                              GetParam().clear,   //
                              b(3),               // to join
                              stw(5, 4),          // set
                              b(1),               // to join: both ways are as long
                              cmpwi(5, 7),        // join: CR0 the same on every pass
                              li(7, 0),           //
                              b(-10),             // to loop
                          });
  const LoopRun skipped = run_loop(code, GetParam().flag, true, 2 * kMs);
  const LoopRun full = run_loop(code, GetParam().flag, false, 2 * kMs);
  EXPECT_EQ(skipped.skipped, 0u);
  EXPECT_EQ(skipped.instructions, full.instructions);
  EXPECT_EQ(skipped.flag, full.flag);
  // The same loop with a set that stores 0 is idle: its passes repeat.
  code[code.size() - 5] = stw(30, 4);
  EXPECT_GT(run_loop(code, GetParam().flag, true, 2 * kMs).skipped, 100u);
}

INSTANTIATE_TEST_SUITE_P(Paths, StorePaths, ::testing::ValuesIn(kStorePaths),
                         [](const auto& info) { return std::string(info.param.name); });

// What the host changes between runs, by a write or a restore, the loop
// sees on the next run: it waits for the flag, which only the host sets.
TEST(IdleProof, HostChangesBetweenRunsEndTheWait) {
  MachineConfig config;
  config.sypcr_at_reset = 0;
  Machine m(guest_image("guest-lib.elf"), config);
  std::vector<std::uint32_t> code = setup(kFlag);
  code.insert(code.end(), {lhz(6, 3), lwz(7, 4), cmpwi(7, 0), beq(-3), b(0)});
  for (std::size_t i = 0; i < code.size(); ++i) m.write32(kCode + 4 * static_cast<std::uint32_t>(i), code[i]);
  const std::uint32_t done = kCode + 4 * static_cast<std::uint32_t>(code.size() - 1);
  m.write32(kFlag, 0);
  m.set_pc(kCode);
  ASSERT_EQ(m.run(RunLimits{5 * kMs, std::nullopt}).reason, StopReason::TimeLimit);
  ASSERT_GT(m.skipped_passes(), 0u) << "the wait is not skipped: the test shows nothing";
  const auto waiting = m.snapshot();
  m.write32(kFlag, 1);
  const auto set = m.snapshot();
  EXPECT_EQ(m.run_until(done, RunLimits{10 * kMs, std::nullopt}).reason, StopReason::Breakpoint);
  EXPECT_LT(m.now(), 5 * kMs + 10 * kUs);
  m.restore(*waiting);
  EXPECT_EQ(m.run_until(done, RunLimits{10 * kMs, std::nullopt}).reason, StopReason::TimeLimit);
  m.restore(*set);
  EXPECT_EQ(m.run_until(done, RunLimits{20 * kMs, std::nullopt}).reason, StopReason::Breakpoint);
  EXPECT_LT(m.now(), 5 * kMs + 10 * kUs);
}

}  // namespace
}  // namespace emutest

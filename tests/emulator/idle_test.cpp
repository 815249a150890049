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

}  // namespace
}  // namespace emutest

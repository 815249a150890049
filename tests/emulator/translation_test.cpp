// Translated code: exact stops that fall again and again inside the same
// blocks land on their instruction, with the count, time and accesses of
// one long run, and reuse the translations made for them; a flush of all
// translated code leaves every hook in place.
#include <algorithm>
#include <vector>

#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;
using mpc555::WatchKind;

constexpr std::uint32_t kProgram = 0x3FC000;
constexpr std::uint32_t kHelper = 0x3FC100;
constexpr std::uint32_t kAddiR4 = 0x38840001;     // addi r4, r4, 1
constexpr std::uint32_t kAddiR4By2 = 0x38840002;  // addi r4, r4, 2
constexpr std::uint32_t kLhzR5 = 0xA0A30000;      // lhz r5, 0(r3): SC1SR
constexpr std::uint32_t kMftbR6 = 0x7CCC42E6;     // mftb r6: served, the core leaves its block there
constexpr std::uint32_t kStwR7 = 0x90E80004;      // stw r7, 4(r8): over the program's second word
constexpr std::uint32_t kBlr = 0x4E800020;
constexpr std::uint32_t kBranch = 0x48000000;     // b, displacement added
constexpr std::uint32_t kLink = 1;                // the LK bit of a branch
constexpr std::uint32_t kMsrFp = 0x2000;          // a translation is made for one MSR[FP]

std::uint32_t branch(std::uint32_t from, std::uint32_t to) { return kBranch | ((to - from) & 0x03FFFFFC); }

// A loop at kProgram over `words`; kHelper stores r7 over the loop's
// second word (r8 = kProgram), the same word unless the host changed it.
struct Program {
  const char* name;
  std::vector<std::uint32_t> words;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

void load(Machine& m, const Program& p) {
  std::uint32_t at = kProgram;
  for (std::uint32_t w : p.words) m.write32(at, w), at += 4;
  m.write32(at, branch(at, kProgram));
  m.write32(kHelper, kStwR7);
  m.write32(kHelper + 4, kBlr);
  m.set_gpr(3, kSc1Sr);
  m.set_gpr(4, 0);
  m.set_gpr(7, kAddiR4);
  m.set_gpr(8, kProgram);
  m.set_pc(kProgram);
}

// Where a run stands, as far as the program can tell.
struct State {
  std::uint32_t pc, r4, r5, r6;
  std::uint64_t instructions;
  Picos now;
  bool operator==(const State&) const = default;
};
std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << "{pc " << std::hex << s.pc << std::dec << " r4 " << s.r4 << " r5 " << s.r5 << " r6 " << s.r6
            << " count " << s.instructions << " at " << s.now << " ps}";
}
State state(const Machine& m) { return {m.pc(), m.gpr(4), m.gpr(5), m.gpr(6), m.instructions(), m.now()}; }

struct Access {
  std::uint32_t pc;
  Picos time;
  bool operator==(const Access&) const = default;
};
std::vector<Access> accesses(const Recorder& rec) {
  std::vector<Access> out;
  for (const BusEvent& e : rec.events) out.push_back({e.pc, e.time});
  return out;
}

MachineConfig with_budget(std::uint64_t translations) {
  MachineConfig c;
  c.translation_budget = translations;
  return c;
}

class ExactStops : public LibTest, public ::testing::WithParamInterface<Program> {
 protected:
  // Enough for every instruction of the loops to be stopped at once, far
  // too few for a new translation at every stop.
  static constexpr std::uint64_t kBudget = 1000;
  ExactStops() : LibTest(with_budget(kBudget)) {}

  // Runs of a few instructions each, up to `count`: every one an exact
  // stop, most inside a block. The program started at count 0.
  void run_in_short_runs(std::uint64_t count) {
    static constexpr std::uint64_t kLengths[] = {1, 2, 3, 5, 7, 11, 4, 6, 9, 8};
    while (m.instructions() < count) {
      const std::uint64_t before = m.instructions();
      std::uint64_t n = std::min(kLengths[runs_++ % std::size(kLengths)], count - before);
      const auto stop = m.run(RunLimits{std::nullopt, n});
      ASSERT_EQ(stop.reason, StopReason::InstructionLimit) << stop.message;
      ASSERT_EQ(m.instructions(), before + n) << "a stop " << (m.instructions() > before + n ? "late" : "early");
    }
  }
  std::uint64_t runs_ = 0;
};

// Against one run per stretch on a second machine: the host rewrites an
// instruction and the MSR changes between stretches, in both, so that
// stops come back to blocks translated anew and to ones made under
// another MSR.
TEST_P(ExactStops, LandWhereOneLongRunIs) {
  Machine ref(lib());
  load(m, GetParam());
  load(ref, GetParam());
  Recorder rec(m), ref_rec(ref);
  const auto rewrite = [](Machine& x) {
    x.write32(kProgram + 4, kAddiR4By2);
    x.set_gpr(7, kAddiR4By2);
  };
  const auto flip_fp = [](Machine& x) { x.set_msr(x.msr() ^ kMsrFp); };
  struct Stretch {
    std::uint64_t to;
    void (*then)(Machine&);
  };
  const Stretch stretches[] = {{700, rewrite}, {1400, flip_fp}, {2100, flip_fp}, {3000, nullptr}};
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.to);
    run_in_short_runs(s.to);
    ASSERT_EQ(ref.run(RunLimits{std::nullopt, s.to - ref.instructions()}).reason, StopReason::InstructionLimit);
    ASSERT_EQ(state(m), state(ref));
    ASSERT_EQ(accesses(rec), accesses(ref_rec));
    if (s.then) s.then(m), s.then(ref);
  }
  EXPECT_GT(runs_, 500u);
}

const Program kStraight{"straight", {kAddiR4, kAddiR4, kAddiR4, kAddiR4, kAddiR4, kAddiR4, kAddiR4, kAddiR4}};
const Program kServed{"register_read_and_served_mftb",
                      {kAddiR4, kAddiR4, kLhzR5, kAddiR4, kMftbR6, kAddiR4, kAddiR4, kAddiR4}};
const Program kSelfStore{"rewritten_by_its_own_store",
                         {kAddiR4, kAddiR4, kAddiR4, kAddiR4, branch(kProgram + 16, kHelper) | kLink}};
const auto kName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Loops, ExactStops, ::testing::Values(kStraight, kServed, kSelfStore), kName);

// Stops that come back to the same instructions find the calls their
// first stop there left in the translation: thousands of them make far
// fewer translations than the budget, so nothing is flushed.
class ComingBack : public ExactStops {};

TEST_P(ComingBack, NeedsNoNewTranslation) {
  load(m, GetParam());
  run_in_short_runs(20'000);
  EXPECT_GT(runs_, 3 * kBudget);
  EXPECT_EQ(m.translation_flushes(), 0u);
}

// (The loop that rewrites its own code is translated anew on every pass.)
INSTANTIATE_TEST_SUITE_P(Loops, ComingBack, ::testing::Values(kStraight, kServed), kName);

// A budget of one translation flushes all translated code before nearly
// every start of the core: what hooks and stops were set apply to the
// code translated after.
class Flushed : public LibTest {
 protected:
  Flushed() : LibTest(with_budget(1)) {}
  void SetUp() override { flushes_ = m.translation_flushes(); }
  void expect_flushed() { EXPECT_GT(m.translation_flushes(), flushes_) << "no flush: the case tests nothing"; }
  std::uint64_t flushes_ = 0;
};

TEST_F(Flushed, BreakpointIsStillHit) {
  const std::uint32_t loop = sym("count_loop") + 8;
  m.set_pc(sym("count_loop"));
  m.set_gpr(3, 3);
  m.add_breakpoint(loop);
  for (unsigned pass = 0; pass < 3; ++pass) {
    const auto stop = m.run();
    ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
    EXPECT_EQ(m.pc(), loop);
    EXPECT_EQ(m.gpr(4), pass);
  }
  expect_flushed();
}

TEST_F(Flushed, WatchpointStillStops) {
  const std::uint32_t scratch = sym("scratch");
  m.add_watchpoint(scratch, 4, WatchKind::Write);
  const auto r = call("wr32", {scratch, 0x1234});
  ASSERT_EQ(r.stop.reason, StopReason::Watchpoint) << r.stop.message;
  EXPECT_EQ(r.stop.pc, sym("wr32"));
  expect_flushed();
}

TEST_F(Flushed, RamWriteHookStillSeesStores) {
  std::vector<std::uint32_t> pcs;
  m.set_ram_write_hook([&](std::uint32_t pc, std::uint32_t, unsigned) { pcs.push_back(pc); });
  ASSERT_TRUE(call("stack_write").returned());
  ASSERT_TRUE(call("stack_write").returned());
  EXPECT_EQ(std::count(pcs.begin(), pcs.end(), sym("sw_store")), 2);
  expect_flushed();
}

// mftb is served by a hook of its own; the timebase runs at 1 MHz, a tick
// every 20 clocks.
TEST_F(Flushed, ServedInstructionsStillServed) {
  EXPECT_NEAR(value("tb_delta", {2000}), 2000 * 3 / 20, 1);
  expect_flushed();
}

TEST_F(Flushed, ExactStopsStillExact) {
  Machine ref(lib());
  for (Machine* x : {&m, &ref}) {
    x->set_pc(sym("count_loop"));
    x->set_gpr(3, 1'000'000);
  }
  for (std::uint64_t n : {1, 2, 4, 5, 7}) {
    const std::uint64_t before = m.instructions();
    ASSERT_EQ(m.run(RunLimits{std::nullopt, n}).reason, StopReason::InstructionLimit);
    EXPECT_EQ(m.instructions(), before + n);
  }
  ASSERT_EQ(ref.run(RunLimits{std::nullopt, m.instructions()}).reason, StopReason::InstructionLimit);
  EXPECT_EQ(state(m), state(ref));
  expect_flushed();
}

}  // namespace
}  // namespace emutest

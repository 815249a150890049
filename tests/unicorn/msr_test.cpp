// MSR behaviours of Unicorn 2.0.1's 603e that the engine guards against
// (cpu/unicorn/engine.hpp, kForeignMsrBits), and how a pc written in a
// hook drops a stop: each pinned against the raw engine API.
#include <cstdint>

#include "raw_core.hpp"

namespace unicorn_test {
namespace {

constexpr std::uint32_t kRfi = 0x4C000064;
constexpr std::uint32_t kNop = 0x60000000;
constexpr std::uint32_t kTgpr = 0x00020000;
constexpr std::uint32_t mtmsr(unsigned rs) { return (31u << 26) | (rs << 21) | (146u << 1); }
constexpr std::uint32_t ori(unsigned ra, unsigned rs, std::uint16_t v) {
  return (24u << 26) | (rs << 21) | (ra << 16) | v;
}
constexpr unsigned kSrr0 = 26, kSrr1 = 27;

// r0-r3 = 1..4, r5 = the MSR as it is with `bits` set, then mtmsr r5 or an
// rfi with r5 in SRR1 to the instruction after it.
void load_msr_write(RawCore& core, std::uint32_t bits, bool rfi) {
  const std::uint32_t msr = core.reg(UC_PPC_REG_MSR) | bits;
  const std::uint32_t after = kCode + 4 * 11;
  core.put(kCode, {li(0, 1), li(1, 2), li(2, 3), li(3, 4), lis(5, msr >> 16), ori(5, 5, msr & 0xFFFF),
                   lis(6, after >> 16), ori(6, 6, after & 0xFFFF), mtspr(kSrr0, 6), mtspr(kSrr1, 5),
                   rfi ? kRfi : mtmsr(5), kBlr});
}

// Some of the bits end the run at once (IR, DR and LE change how the next
// fetch goes); the MSR shows them either way.
TEST(UnicornLibrary, MsrMaskLetsTheBitsTheMpc5xxLacksThrough) {
  struct Case {
    const char* what;
    std::uint32_t bit;
    bool by_rfi;  // an rfi sets it too
  };
  const Case cases[] = {
      {"POW", 0x00040000, false}, {"TGPR", kTgpr, true}, {"ILE", 0x00010000, true},
      {"IR", 0x20, true},         {"DR", 0x10, true},    {"LE", 0x1, true},
  };
  for (const Case& c : cases) {
    for (const bool rfi : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (rfi ? " by rfi" : " by mtmsr"));
      RawCore core;
      load_msr_write(core, c.bit, rfi);
      core.run(kCode);
      EXPECT_EQ((core.reg(UC_PPC_REG_MSR) & c.bit) != 0, !rfi || c.by_rfi);
    }
  }
}

// TGPR makes the 603e use four shadow registers in place of r0-r3: the
// guest's values are gone from the register interface.
TEST(UnicornLibrary, RfiWithTgprInSrr1SwapsR0ToR3) {
  RawCore core;
  load_msr_write(core, kTgpr, true);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(core.reg(UC_PPC_REG_0 + r), 0u) << "r" << r;
}

// A code hook that stops the run keeps its instruction from running; a pc
// written in the same round, before or after the stop, drops the stop and
// the core goes on from the new pc.
struct StopAndJump {
  bool stop_first;
  bool jump;
};
void stop_and_jump(uc_engine* uc, std::uint64_t addr, std::uint32_t, void* user) {
  const auto& how = *static_cast<const StopAndJump*>(user);
  std::uint32_t next = static_cast<std::uint32_t>(addr) + 4;
  if (how.stop_first) uc_emu_stop(uc);
  if (how.jump) uc_reg_write(uc, UC_PPC_REG_PC, &next);
  if (!how.stop_first) uc_emu_stop(uc);
}

TEST(UnicornLibrary, PcWrittenInAHookDropsAStopOfTheSameRound) {
  struct Case {
    const char* what;
    StopAndJump how;
    bool stops;
  };
  const Case cases[] = {
      {"stop alone", {true, false}, true},
      {"stop, then pc", {true, true}, false},
      {"pc, then stop", {false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawCore core;
    core.put(kCode, {li(3, 1), li(4, 1), li(5, 1), kNop, kBlr});
    core.hook(UC_HOOK_CODE, &stop_and_jump, const_cast<StopAndJump*>(&c.how), kCode + 4, kCode + 4);
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(core.reg(UC_PPC_REG_4), 0u) << "the hooked instruction never ran";
    EXPECT_EQ(core.reg(UC_PPC_REG_5), c.stops ? 0u : 1u);
    EXPECT_EQ(core.reg(UC_PPC_REG_PC), c.stops ? kCode + 4 : kReturn);
  }
}

}  // namespace
}  // namespace unicorn_test

// The CPU core as the machine sees it, whatever the library does: each
// exception named and placed on its instruction, no MSR bit the MPC5xx
// lacks handed to the library, and a stop that holds when the pc moves.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "cpu/byte_order.hpp"
#include "cpu/unicorn/engine.hpp"
#include "guest.hpp"

namespace {

using mpc555::Engine;
using mpc555::Exception;
using mpc555::ProgramCause;
using mpc555::RaisedException;
using mpc555::Reg;
using mpc555::StopReason;

constexpr std::uint32_t kCode = 0x10000;
constexpr std::uint32_t kLi5_1 = 0x38A00001;  // li r5,1: the raising instruction is not the first
constexpr std::uint32_t kMsrPr = 0x4000;

struct Raising {
  const char* what;
  std::uint32_t word;
  std::uint32_t msr_set;  // bits set in the MSR before the run
  Exception kind;
  ProgramCause cause;
  std::uint32_t srr0_after;  // SRR0 less the raising instruction's pc
};

void on_exception(void* owner, const RaisedException& raised) {
  auto& seen = *static_cast<std::optional<RaisedException>*>(owner);
  if (!seen) seen = raised;
}

TEST(CoreExceptions, NamedWithTheRaisingInstructionsPc) {
  const Raising cases[] = {
      {"sc", 0x44000002, 0, Exception::SystemCall, ProgramCause::None, 4},
      {"illegal word 0", 0x00000000, 0, Exception::Unimplemented, ProgramCause::None, 0},
      {"tw 31,0,0", 0x7FE00008, 0, Exception::Program, ProgramCause::Trap, 0},
      {"mfmsr r3 in problem state", 0x7C6000A6, kMsrPr, Exception::Program, ProgramCause::Privileged, 0},
      {"fadd with MSR[FP] clear", 0xFC22182A, 0, Exception::FpUnavailable, ProgramCause::None, 0},
  };
  for (const Raising& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(4) std::array<std::uint8_t, 0x1000> page{};
    mpc555::store_be(page.data(), 4, kLi5_1);
    mpc555::store_be(page.data() + 4, 4, c.word);
    std::optional<RaisedException> seen;
    Engine engine;
    engine.map_ram(kCode, page.size(), page.data(), true);
    engine.on_exception(&on_exception, &seen);
    engine.reset_core(kCode);
    engine.set_reg(Reg::Msr, engine.reg(Reg::Msr) | c.msr_set);
    engine.start(kCode, kCode + 8);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, c.kind);
    EXPECT_EQ(seen->cause, c.cause);
    EXPECT_EQ(seen->pc, kCode + 4);
    EXPECT_EQ(seen->srr0, kCode + 4 + c.srr0_after);
    EXPECT_EQ(seen->word, c.word);
  }
}

// A hook that stops the run and moves the pc: the run ends there, with
// neither the hooked instruction nor the next one run.
struct StopAndMove {
  Engine* engine;
  int calls = 0;
};
void stop_and_move(void* owner, std::uint32_t pc, std::uint32_t) {
  auto& s = *static_cast<StopAndMove*>(owner);
  ++s.calls;
  s.engine->stop(Engine::Rest::Complete);
  s.engine->set_reg(Reg::Pc, pc + 4);
}

TEST(CoreGuards, PcMovedAfterAStopTakesEffectWhenTheStartEnds) {
  alignas(4) std::array<std::uint8_t, 0x1000> page{};
  const std::uint32_t code[] = {0x38600001, 0x38800001, 0x38A00001, 0x38C00001};  // li r3..r6,1
  for (unsigned i = 0; i < 4; ++i) mpc555::store_be(page.data() + 4 * i, 4, code[i]);
  Engine engine;
  engine.map_ram(kCode, page.size(), page.data(), true);
  StopAndMove s{&engine};
  engine.on_code(kCode + 4, kCode + 4, &stop_and_move, &s);
  engine.reset_core(kCode);
  EXPECT_EQ(engine.start(kCode, kCode + 16), "");
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(engine.gpr(3), 1u);
  EXPECT_EQ(engine.gpr(4), 0u);
  EXPECT_EQ(engine.gpr(5), 0u) << "the run went on";
  EXPECT_EQ(engine.reg(Reg::Pc), kCode + 8);
}

// A guest mtmsr or rfi that sets a bit the library would act on (its MMU,
// byte order, power-down, shadow registers) leaves the MSR without it, and
// the registers and the run as they were.
class MsrGuardTest : public emutest::LibTest {};

TEST_F(MsrGuardTest, MtmsrAndRfiLeaveNoForeignBitSet) {
  constexpr std::uint32_t kAt = 0x3FC000;  // free SRAM of guest-lib
  struct Bit {
    const char* what;
    std::uint32_t mask;
  };
  const Bit bits[] = {{"POW", 0x00040000}, {"TGPR", 0x00020000}, {"ILE", 0x00010000},
                      {"IR", 0x20},        {"DR", 0x10},         {"LE", 0x1}};
  for (const Bit& b : bits) {
    for (const bool rfi : {false, true}) {
      SCOPED_TRACE(testing::Message() << b.what << (rfi ? " by rfi" : " by mtmsr"));
      const std::uint32_t msr = m.msr() | b.mask | 0x2000;  // and FP, which the core keeps
      const std::uint32_t after = kAt + 4 * 11;
      const std::uint32_t words[] = {0x38000001, 0x38200002, 0x38400003, 0x38600004,  // li r0..r3, 1..4
                                     0x3CA00000 | (msr >> 16), 0x60A50000 | (msr & 0xFFFF),
                                     0x3CC00000 | (after >> 16), 0x60C60000 | (after & 0xFFFF),
                                     0x7CDA03A6, 0x7CBB03A6,  // mtspr SRR0,r6; mtspr SRR1,r5
                                     rfi ? 0x4C000064u : 0x7CA00124u,  // rfi or mtmsr r5
                                     0x60000000};
      std::uint32_t a = kAt;
      for (std::uint32_t w : words) m.write32(a, w), a += 4;
      const std::uint32_t msr_before = m.msr();
      m.set_pc(kAt);
      const mpc555::StopInfo stop = m.run_until(a, mpc555::RunLimits{{}, 1000});
      EXPECT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
      EXPECT_EQ(m.msr() & b.mask, 0u);
      EXPECT_EQ(m.msr() & 0x2000, 0x2000u);
      for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(m.gpr(r), r + 1) << "r" << r;
      m.set_msr(msr_before);
    }
  }
}

}  // namespace

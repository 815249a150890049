// The CPU core names each exception an instruction raises and places it on
// that instruction, whatever number and pc the library reports.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "cpu/byte_order.hpp"
#include "cpu/unicorn/engine.hpp"

namespace {

using mpc555::Engine;
using mpc555::Exception;
using mpc555::ProgramCause;
using mpc555::RaisedException;
using mpc555::Reg;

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

}  // namespace

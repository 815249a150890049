// lmw, stmw and the floating-point loads and stores off a word boundary:
// Unicorn 2.0.1 raises nothing and makes the access, where the MPC5xx
// core takes the alignment exception before it (cpu/unicorn/
// alignment_check.hpp). lwarx off its alignment, which it does refuse,
// is pinned in engine_test.cpp.
#include <vector>

#include "raw_core.hpp"

namespace unicorn_test {
namespace {

constexpr std::uint32_t kData = kCode + 0x400;
constexpr std::uint32_t kMsrFp = 0x2000;

constexpr std::uint32_t d_form(unsigned op, unsigned rd, std::int16_t d, unsigned ra) {
  return (op << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(d);
}
constexpr std::uint32_t x_form(unsigned rd, unsigned ra, unsigned rb, unsigned xo) {
  return (31u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | (xo << 1);
}

void count_interrupt(uc_engine*, std::uint32_t, void* user) { ++*static_cast<int*>(user); }

std::uint64_t fpr(const RawCore& core, unsigned n) {
  std::uint64_t v = 0;
  RawCore::ok(uc_reg_read(core.uc(), UC_PPC_REG_FPR0 + static_cast<int>(n), &v));
  return v;
}

TEST(UnicornLibrary, MisalignedMultipleAndFloatingPointAccessesRaiseNothing) {
  struct Case {
    const char* what;
    std::uint32_t word;  // r3 = kData, r4 = 2: every address is kData + 2
    bool store;
  };
  const Case cases[] = {
      {"lmw r28, 2(r3)", d_form(46, 28, 2, 3), false},
      {"stmw r28, 2(r3)", d_form(47, 28, 2, 3), true},
      {"lfs f1, 2(r3)", d_form(48, 1, 2, 3), false},
      {"lfdu f1, 2(r3)", d_form(51, 1, 2, 3), false},
      {"lfdx f1, r3, r4", x_form(1, 3, 4, 599), false},
      {"stfs f1, 2(r3)", d_form(52, 1, 2, 3), true},
      {"stfd f1, 2(r3)", d_form(54, 1, 2, 3), true},
      {"stfsux f1, r3, r4", x_form(1, 3, 4, 695), true},
      {"stfiwx f1, r3, r4", x_form(1, 3, 4, 983), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawCore core;
    core.put(kCode, {c.word, kBlr});
    core.put(kData, {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304});
    core.set_reg(UC_PPC_REG_MSR, core.reg(UC_PPC_REG_MSR) | kMsrFp);
    core.set_reg(UC_PPC_REG_3, kData);
    core.set_reg(UC_PPC_REG_4, 2);
    for (int r = 28; r < 32; ++r) core.set_reg(UC_PPC_REG_0 + r, 0xA5A5A5A5);
    const std::uint64_t f1 = 0x4000000000000001;  // stfiwx stores its low word
    RawCore::ok(uc_reg_write(core.uc(), UC_PPC_REG_FPR0 + 1, &f1));
    int raised = 0;
    core.hook(UC_HOOK_INTR, &count_interrupt, &raised);
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(raised, 0);
    if (c.store) {
      EXPECT_NE(core.word(kData) & 0xFFFF, 0x3344u) << "stored from kData + 2";
    } else {
      const bool multiple = c.word >> 26 == 46;
      EXPECT_EQ(core.reg(UC_PPC_REG_28), multiple ? 0x33445566u : 0xA5A5A5A5u) << "loaded from kData + 2";
      if (!multiple) {
        EXPECT_NE(fpr(core, 1), f1) << "loaded";
      }
    }
  }
}

}  // namespace
}  // namespace unicorn_test

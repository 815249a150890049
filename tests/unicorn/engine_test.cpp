// What the CPU layer takes from Unicorn 2.0.1 as given. Each test names the
// behaviour it pins; when one fails after a library change, the part of the
// CPU layer built on it must be looked at again before the test is changed.
#include <csignal>
#include <vector>

#include "raw_core.hpp"

namespace unicorn_test {
namespace {

TEST(UnicornLibrary, IsVersion201) {
  unsigned major = 0, minor = 0;
  const unsigned full = uc_version(&major, &minor);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ((full >> 8) & 0xFF, 1u) << "patch level";
}

// Unicorn maps and unmaps whole 4 KiB pages only: the chip's SRAM, which
// starts 2 KiB into a page, is mapped from the page start.
TEST(UnicornLibrary, MapsWholePagesOnly) {
  struct Case {
    std::uint32_t base, size;
    uc_err expect;
  };
  const Case cases[] = {
      {0x3F9800, 0x6800, UC_ERR_ARG},  // the chip's SRAM as it is
      {0x3F9000, 0x6800, UC_ERR_ARG},  // page start, size not whole pages
      {0x3F9800, 0x7000, UC_ERR_ARG},  // whole pages, start not on a page
      {0x3F9000, 0x7000, UC_ERR_OK},
  };
  std::vector<std::uint8_t> buffer(0x7000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << "+" << c.size);
    RawCore core;
    uc_engine* uc = core.uc();
    EXPECT_EQ(uc_mem_map(uc, c.base + 0x10000, c.size, UC_PROT_ALL), c.expect);
    EXPECT_EQ(uc_mem_map_ptr(uc, c.base + 0x20000, c.size, UC_PROT_ALL, buffer.data()), c.expect);
    EXPECT_EQ(uc_mmio_map(uc, c.base - 0x100000, c.size, nullptr, nullptr, nullptr, nullptr), c.expect);
  }
  RawCore core;
  std::uint32_t page = 0;
  RawCore::ok(uc_ctl_get_page_size(core.uc(), &page));
  EXPECT_EQ(page, kPage);
}

// No exception is delivered: no vector is entered and MSR stays; the
// interrupt hook gets the exception number with the pc after the
// instruction, and without a stop the core goes on with the next one.
struct Raised {
  std::uint32_t intno = ~0u;
  std::uint32_t pc = 0;
};
void on_interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
  auto* r = static_cast<Raised*>(user);
  if (r->intno != ~0u) return;
  r->intno = intno;
  uc_reg_read(uc, UC_PPC_REG_PC, &r->pc);
}

TEST(UnicornLibrary, ExceptionsReachTheInterruptHookAndAreNotDelivered) {
  // What the machine's exception entry rests on: each kind it delivers
  // comes here with its number, the pc after the raising instruction.
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t intno;
    std::uint32_t msr_bits = 0;  // set before the run
    std::uint32_t r4 = 0;
  };
  constexpr std::uint32_t kPr = 0x4000;
  const Case cases[] = {
      {"sc", 0x44000002, 8},
      {"illegal word 0", 0x00000000, 96},
      {"tw 31,0,0", 0x7FE00008, 6},
      {"fadd with MSR[FP] clear", 0xFC00002A, 7},
      {"mfmsr in user mode", 0x7C6000A6, 6, kPr},
      {"lwarx off its alignment", 0x7C602028, 5, 0, kCode + 0x102},
      // Trace comes after the instruction before: nip at the next one,
      // stepped once more like every other.
      {"nop with MSR[SE]", 0x60000000, 68, 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto prepare = [&c](RawCore& core) {
      core.put(kCode, {li(5, 1), c.word, li(5, 2), kBlr});
      core.set_reg(UC_PPC_REG_MSR, core.reg(UC_PPC_REG_MSR) | c.msr_bits);
      core.set_reg(UC_PPC_REG_4, c.r4);
    };
    {  // no hook: the run ends with an error
      RawCore core;
      prepare(core);
      EXPECT_EQ(core.run(kCode), UC_ERR_EXCEPTION);
      EXPECT_EQ(core.reg(UC_PPC_REG_5), 1u);
    }
    RawCore core;
    prepare(core);
    const std::uint32_t msr = core.reg(UC_PPC_REG_MSR);
    Raised raised;
    core.hook(UC_HOOK_INTR, &on_interrupt, &raised);
    EXPECT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(raised.intno, c.intno);
    EXPECT_EQ(raised.pc, kCode + 8);
    EXPECT_EQ(core.reg(UC_PPC_REG_5), 2u) << "went on with the next instruction";
    EXPECT_EQ(core.reg(UC_PPC_REG_PC), kReturn);
    EXPECT_EQ(core.reg(UC_PPC_REG_MSR), msr);
  }
}

// MSR[BE]: trace after a branch, reported with the pc one past its
// target (the machine's SRR0 is the target).
TEST(UnicornLibrary, BranchTraceReachesTheHookPastTheTarget) {
  RawCore core;
  core.put(kCode, {li(5, 1), 0x48000008, li(5, 2), li(5, 3), kBlr});
  core.set_reg(UC_PPC_REG_MSR, core.reg(UC_PPC_REG_MSR) | 0x200);
  Raised raised;
  core.hook(UC_HOOK_INTR, &on_interrupt, &raised);
  core.run(kCode);
  EXPECT_EQ(raised.intno, 68u);
  EXPECT_EQ(raised.pc, kCode + 16);
}

// mtspr and mfspr of IMMR (638) and BBCMCR (560) do nothing: no exception,
// no register written, the next instruction runs. The CPU layer serves them.
TEST(UnicornLibrary, ImmrAndBbcmcrMovesAreNoOps) {
  const std::uint32_t words[] = {mtspr(638, 3), mtspr(560, 3), mfspr(4, 638), mfspr(4, 560)};
  for (std::uint32_t w : words) {
    SCOPED_TRACE(testing::Message() << std::hex << w);
    RawCore core;
    core.put(kCode, {li(3, 0x0802), li(4, 0x77), w, mfspr(6, 638), li(5, 9), kBlr});
    core.set_reg(UC_PPC_REG_6, 0x66);
    Raised raised;
    core.hook(UC_HOOK_INTR, &on_interrupt, &raised);
    EXPECT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(raised.intno, ~0u);
    EXPECT_EQ(core.reg(UC_PPC_REG_4), 0x77u);
    EXPECT_EQ(core.reg(UC_PPC_REG_6), 0x66u);
    EXPECT_EQ(core.reg(UC_PPC_REG_5), 9u);
  }
}

// XER's SO, OV and CA live outside the register interface: a read leaves
// them out and a write leaves them as they were, while the core's own
// mfxer sees them. The engine wrapper reaches them through a saved context.
TEST(UnicornLibrary, RegisterInterfaceMissesXerSummaryOverflowAndCarry) {
  constexpr std::uint32_t kAddo = 0x7C632614;  // addo r3,r3,r4
  constexpr std::uint32_t kMfxerR5 = 0x7CA102A6;
  constexpr std::uint32_t kAlone = kCode + 0x100;  // a second block: the first stays translated
  RawCore core;
  core.put(kCode, {kAddo, kMfxerR5, kBlr});
  core.put(kAlone, {kMfxerR5, kBlr});
  core.set_reg(UC_PPC_REG_XER, 0);
  core.set_reg(UC_PPC_REG_3, 0x7FFFFFFF);
  core.set_reg(UC_PPC_REG_4, 1);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(core.reg(UC_PPC_REG_5), 0xC0000000u) << "mfxer: SO and OV set by the overflow";
  EXPECT_EQ(core.reg(UC_PPC_REG_XER), 0u) << "the register read misses them";
  core.set_reg(UC_PPC_REG_XER, 0x00000011);
  ASSERT_EQ(core.run(kAlone), UC_ERR_OK);
  EXPECT_EQ(core.reg(UC_PPC_REG_5), 0xC0000011u) << "a register write leaves them and sets the rest";
}

// Timebase and decrementer moves crash the process inside Unicorn, so the
// CPU layer must serve them before they reach the engine.
void run_one(std::uint32_t word) {
  // The crash as it comes: a sanitizer's handler would report it and exit.
  std::signal(SIGSEGV, SIG_DFL);
  RawCore core;
  core.put(kCode, {word, kBlr});
  core.run(kCode);
}

TEST(UnicornLibraryDeathTest, TimebaseAndDecrementerMovesCrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::uint32_t word;
  };
  const Case cases[] = {
      {"mftb", mftb(4, 268)},       {"mftbu", mftb(4, 269)},     {"mfspr TBL", mfspr(4, 268)},
      {"mfspr TBU", mfspr(4, 269)}, {"mfspr DEC", mfspr(4, 22)}, {"mtspr DEC", mtspr(22, 3)},
      {"mtspr TBL", mtspr(284, 3)}, {"mtspr TBU", mtspr(285, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(run_one(c.word), testing::KilledBySignal(SIGSEGV), "");
  }
}

// Code hooks are looked up when a block is translated: one added after the
// block ran is not called until that block's translation is removed.
void count_call(uc_engine*, std::uint64_t, std::uint32_t, void* user) { ++*static_cast<int*>(user); }

TEST(UnicornLibrary, LateCodeHookNeedsTheTranslationRemoved) {
  RawCore core;
  core.put(kCode, {li(3, 1), li(4, 2), li(5, 3), kBlr});
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  int calls = 0;
  core.hook(UC_HOOK_CODE, &count_call, &calls, kCode + 4, kCode + 4);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(calls, 0);
  RawCore::ok(uc_ctl_remove_cache(core.uc(), kCode + 4, kCode + 8));
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(calls, 1);
}

// A translation keeps calling where a code hook was when it was made, after
// the hook goes: with other code hooks set it asks at run time which hooks
// lie there, so one set there again is called with no new translation; a
// lone hook it calls straight, even once removed. Removing a hook drops
// only translations that start in its range. (Exact stops rely on this.)
TEST(UnicornLibrary, TranslationKeepsTheCallOfARemovedCodeHook) {
  RawCore core;
  core.put(kCode, {li(3, 1), li(4, 2), li(5, 3), kBlr});
  int calls = 0, elsewhere = 0;
  core.hook(UC_HOOK_CODE, &count_call, &elsewhere, kCode + 12, kCode + 12);
  uc_hook at = core.hook(UC_HOOK_CODE, &count_call, &calls, kCode + 4, kCode + 4);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  RawCore::ok(uc_hook_del(core.uc(), at));
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(calls, 1);
  core.hook(UC_HOOK_CODE, &count_call, &calls, kCode + 4, kCode + 4);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(elsewhere, 3);

  RawCore lone;
  lone.put(kCode, {li(3, 1), li(4, 2), li(5, 3), kBlr});
  calls = 0;
  at = lone.hook(UC_HOOK_CODE, &count_call, &calls, kCode + 4, kCode + 4);
  ASSERT_EQ(lone.run(kCode), UC_ERR_OK);
  RawCore::ok(uc_hook_del(lone.uc(), at));
  ASSERT_EQ(lone.run(kCode), UC_ERR_OK);
  EXPECT_EQ(calls, 2);
}

// Register-space callbacks see the pc of the block's first instruction, not
// of the access (unless an instruction count is given, which hooks every
// instruction), with the general registers current: the CPU layer finds the
// instruction from the block's code and the registers.
struct Seen {
  std::vector<std::uint32_t> pcs, r5;
};
std::uint64_t mmio_read(uc_engine* uc, std::uint64_t, unsigned, void* user) {
  auto* s = static_cast<Seen*>(user);
  std::uint32_t pc = 0, r5 = 0;
  uc_reg_read(uc, UC_PPC_REG_PC, &pc);
  uc_reg_read(uc, UC_PPC_REG_5, &r5);
  s->pcs.push_back(pc);
  s->r5.push_back(r5);
  return 0xAB;
}

TEST(UnicornLibrary, RegisterSpaceCallbacksSeeTheBlockPcAndCurrentRegisters) {
  constexpr std::uint32_t kRegs = 0x300000;
  for (std::uint64_t count : {0u, 100u}) {
    SCOPED_TRACE(count);
    RawCore core;
    Seen seen;
    RawCore::ok(uc_mmio_map(core.uc(), kRegs, kPage, &mmio_read, &seen, nullptr, nullptr));
    core.put(kCode, {lis(5, 0x30), li(6, 1), lwz(7, 0x10, 5), li(5, 0x20), lis(5, 0x30), lwz(8, 0x20, 5), kBlr});
    ASSERT_EQ(core.run(kCode, count), UC_ERR_OK);
    ASSERT_EQ(seen.pcs.size(), 2u);
    if (count == 0) {
      EXPECT_EQ(seen.pcs, (std::vector<std::uint32_t>{kCode, kCode}));
    } else {
      EXPECT_EQ(seen.pcs, (std::vector<std::uint32_t>{kCode + 8, kCode + 20}));
    }
    EXPECT_EQ(seen.r5, (std::vector<std::uint32_t>{kRegs, kRegs}));
    EXPECT_EQ(core.reg(UC_PPC_REG_7), 0xABu);
  }
}


}  // namespace
}  // namespace unicorn_test

// What the in-block service of SPR moves rests on
// (cpu/unicorn/served_instructions.hpp): the 603e moves SRR0, SRR1, DAR,
// DSISR and SPRG0-3 as plain registers in supervisor mode, inside the
// block, and a general register written from a code hook without a pc
// write is what the instruction there and those after it see.
#include <cstdint>
#include <vector>

#include "raw_core.hpp"

namespace unicorn_test {
namespace {

constexpr std::uint32_t addi(unsigned rd, unsigned ra, std::int16_t v) {
  return (14u << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(v);
}

void count_block(uc_engine*, std::uint64_t, std::uint32_t, void* user) { ++*static_cast<int*>(user); }
void count_interrupt(uc_engine*, std::uint32_t, void* user) { ++*static_cast<int*>(user); }

TEST(UnicornLibrary, ExceptionRegisterMovesRunInTheirBlock) {
  for (unsigned spr : {18u, 19u, 26u, 27u, 272u, 273u, 274u, 275u}) {
    SCOPED_TRACE(spr);
    RawCore core;
    core.put(kCode, {li(5, 0x1234), mtspr(spr, 5), mfspr(6, spr), li(7, 1), kBlr});
    int blocks = 0, interrupts = 0;
    core.hook(UC_HOOK_BLOCK, &count_block, &blocks);
    core.hook(UC_HOOK_INTR, &count_interrupt, &interrupts);
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(core.reg(UC_PPC_REG_6), 0x1234u);
    EXPECT_EQ(core.reg(UC_PPC_REG_7), 1u);
    EXPECT_EQ(blocks, 1) << "one block up to the blr";
    EXPECT_EQ(interrupts, 0);
  }
}

// r6 written by a hook at the instruction after `mfspr r6`: the library's
// value is gone, the hooked instruction reads the hook's, and the block
// goes on.
void write_r6(uc_engine* uc, std::uint64_t, std::uint32_t, void*) {
  const std::uint32_t v = 0xBEEF;
  uc_reg_write(uc, UC_PPC_REG_6, &v);
}

TEST(UnicornLibrary, GprWrittenInACodeHookIsKeptWithoutAPcWrite) {
  RawCore core;
  core.put(kCode, {li(5, 0x1234), mtspr(26, 5), mfspr(6, 26), addi(7, 6, 1), addi(8, 6, 2), kBlr});
  int blocks = 0;
  core.hook(UC_HOOK_BLOCK, &count_block, &blocks);
  core.hook(UC_HOOK_CODE, &write_r6, nullptr, kCode + 12, kCode + 12);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(core.reg(UC_PPC_REG_7), 0xBEEFu + 1);
  EXPECT_EQ(core.reg(UC_PPC_REG_8), 0xBEEFu + 2);
  EXPECT_EQ(blocks, 1);
}

}  // namespace
}  // namespace unicorn_test

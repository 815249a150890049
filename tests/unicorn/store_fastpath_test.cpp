// The store fast path (cpu/unicorn/store_fastpath.cpp): in effect in this
// program, taken by every store to RAM, and self-modifying code still
// runs its new instructions, with the fast path on and off.
#include <dlfcn.h>

#include "cpu/unicorn/store_fastpath.hpp"
#include "raw_core.hpp"

extern "C" struct page_collection* page_collection_lock_ppc(struct uc_struct*, std::uint64_t, std::uint64_t);

namespace unicorn_test {
namespace {

using mpc555::set_unicorn_store_fastpath;
using mpc555::unicorn_store_fastpath_active;
using mpc555::unicorn_guest_store_counter;
using mpc555::unicorn_store_fastpath_uses;

TEST(StoreFastpath, ReplacesTheLibraryEntryPoint) {
  EXPECT_TRUE(unicorn_store_fastpath_active());
  // The library resolves the name to this program's definition.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "page_collection_lock_ppc"), reinterpret_cast<void*>(&page_collection_lock_ppc));
  EXPECT_NE(dlsym(RTLD_NEXT, "page_collection_lock_ppc"), nullptr);
}

constexpr std::uint32_t kData = kCode + 0x400;  // SRAM words the code stores to

// Every store to RAM comes through the replaced entry point; with it off,
// none. (Starting a run takes it too, for the stop address: an empty run
// shows how often.)
TEST(StoreFastpath, EveryStoreToRamTakesIt) {
  constexpr std::uint32_t kEmpty = kCode + 0x200;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    set_unicorn_store_fastpath(on);
    RawCore core;
    core.put(kEmpty, {kBlr});
    core.put(kCode, {lis(9, 0x40), li(3, 7)});  // r9 = 0x400000, the end of SRAM
    std::uint32_t at = kCode + 8;
    for (int i = 0; i < 8; ++i, at += 4) {
      core.put(at, {stw(3, static_cast<std::int16_t>(kData + 4 * i - 0x400000), 9)});
    }
    core.put(at, {kBlr});
    std::uint64_t before = unicorn_store_fastpath_uses();
    ASSERT_EQ(core.run(kEmpty), UC_ERR_OK);
    const std::uint64_t per_run = unicorn_store_fastpath_uses() - before;
    before = unicorn_store_fastpath_uses();
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(unicorn_store_fastpath_uses() - before - per_run, on ? 8u : 0u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(core.word(kData + 4 * i), 7u);
  }
  set_unicorn_store_fastpath(true);
}

// The guest overwrites an instruction it has already run (translated), in
// the same page as its own code, and runs it again: the new one runs.
TEST(StoreFastpath, SelfModifiedCodeRunsItsNewInstruction) {
  constexpr std::uint32_t kPatched = kCode + 0x100;  // li r3,1 ; blr, then li r3,2 in its place
  constexpr std::uint32_t kBl = 0x48000001;          // bl with a zero offset
  auto bl = [](std::uint32_t from, std::uint32_t to) { return kBl | ((to - from) & 0x03FFFFFC); };
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    set_unicorn_store_fastpath(on);
    RawCore core;
    core.put(kPatched, {li(3, 1), kBlr});
    core.put(kCode, {
                        0x7C0802A6,              // mflr r0
                        bl(kCode + 4, kPatched),  // r3 = 1
                        0x7C741B78,              // mr r20,r3
                        stw(4, 0, 9),            // li r3,2 over li r3,1
                        bl(kCode + 16, kPatched), // r3 = 2
                        0x7C0803A6,              // mtlr r0
                        kBlr,
                    });
    core.set_reg(UC_PPC_REG_4, li(3, 2));
    core.set_reg(UC_PPC_REG_9, kPatched);
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(core.reg(UC_PPC_REG_20), 1u);
    EXPECT_EQ(core.reg(UC_PPC_REG_3), 2u);
  }
  set_unicorn_store_fastpath(true);
}

// The guest store count moves with every form of store into a page that
// holds code, with the fast path on and off: a count that stands is proof
// that no guest store changed code. A store of several words (stmw,
// stswi, dcbz) has its whole range checked at once.
TEST(StoreFastpath, GuestStoreCountMovesWithEveryStoreForm) {
  const std::uint64_t* stores = unicorn_guest_store_counter();
  ASSERT_NE(stores, nullptr);
  constexpr std::uint32_t kTarget = kCode + 0x400;  // r9
  auto x_form = [](unsigned rs, unsigned ra, unsigned rb, unsigned xo) {
    return (31u << 26) | (rs << 21) | (ra << 16) | (rb << 11) | (xo << 1);
  };
  auto d_form = [](unsigned op, unsigned rs, unsigned ra, std::uint16_t d) {
    return (op << 26) | (rs << 21) | (ra << 16) | d;
  };
  struct Form {
    const char* name;
    std::uint32_t insn;
  };
  const Form forms[] = {
      {"stb", d_form(38, 3, 9, 0)},        {"sth", d_form(44, 3, 9, 2)},
      {"stw", d_form(36, 3, 9, 4)},        {"stwu", d_form(37, 3, 9, 8)},
      {"stwx", x_form(3, 9, 10, 151)},     {"stwbrx", x_form(3, 9, 10, 662)},
      {"stmw r30", d_form(47, 30, 9, 16)}, {"stswi 8", x_form(3, 9, 8, 725)},
      {"dcbz", x_form(0, 9, 10, 1014)},
  };
  for (bool on : {true, false}) {
    set_unicorn_store_fastpath(on);
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(f.name) + (on ? ", fast path on" : ", fast path off"));
      RawCore core;
      core.put(kCode + 0x200, {kBlr});
      core.put(kCode, {lis(9, kTarget >> 16), d_form(24, 9, 9, kTarget & 0xFFFF), f.insn, kBlr});
      core.set_reg(UC_PPC_REG_10, 0);
      std::uint64_t before = *stores;
      ASSERT_EQ(core.run(kCode + 0x200), UC_ERR_OK);
      const std::uint64_t per_run = *stores - before;
      before = *stores;
      ASSERT_EQ(core.run(kCode), UC_ERR_OK);
      EXPECT_GE(*stores - before - per_run, 1u);
    }
  }
  set_unicorn_store_fastpath(true);
}

}  // namespace
}  // namespace unicorn_test

// What the watchpoints and the RAM write hook (cpu/debug_points.cpp) take
// from Unicorn 2.0.1's data hooks and mapping permissions.
#include <vector>

#include "raw_core.hpp"

namespace unicorn_test {
namespace {

constexpr std::uint32_t kData = kCode + 0x400;
constexpr std::uint32_t kRegion = 0x300000;  // a callback region

constexpr std::uint32_t x_form(unsigned rd, unsigned ra, unsigned rb, unsigned xo) {
  return (31u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | (xo << 1);
}
constexpr std::uint32_t d_form(unsigned op, unsigned rd, std::int16_t d, unsigned ra) {
  return (op << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(d);
}
constexpr std::uint32_t kStw = d_form(36, 4, 0, 3);      // stw r4, 0(r3)
constexpr std::uint32_t kLwz = d_form(32, 4, 0, 3);      // lwz r4, 0(r3)
constexpr std::uint32_t kStwu = d_form(37, 4, 8, 3);     // stwu r4, 8(r3)
constexpr std::uint32_t kStmw = d_form(47, 28, 0, 3);    // stmw r28, 0(r3)
constexpr std::uint32_t kLmw = d_form(46, 28, 0, 3);     // lmw r28, 0(r3)
constexpr std::uint32_t kStswi = x_form(28, 3, 6, 725);  // stswi r28, r3, 6
constexpr std::uint32_t kLswi = x_form(28, 3, 6, 597);   // lswi r28, r3, 6
constexpr std::uint32_t kStswx = x_form(28, 3, 0, 661);  // stswx r28, r3, r0
constexpr std::uint32_t kDcbz = x_form(0, 0, 3, 1014);   // dcbz 0, r3
constexpr std::uint32_t kLwarx = x_form(5, 0, 3, 20);    // lwarx r5, 0, r3
constexpr std::uint32_t kStwcx = x_form(4, 0, 3, 150) | 1;  // stwcx. r4, 0, r3

struct Access {
  bool write;
  std::uint32_t addr;
  int size;
  bool operator==(const Access&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << (a.write ? "w " : "r ") << std::hex << a.addr << std::dec << "/" << a.size;
}
void on_access(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
  static_cast<std::vector<Access>*>(user)->push_back(
      Access{type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr), size});
}

std::uint64_t region_read(uc_engine*, std::uint64_t, unsigned, void*) { return 0; }
void region_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

// Runs `words` (then blr) with r3 = `base`, r0 = 0, XER's byte count 5 and
// a data hook on the 256 bytes around `base`; what the hook saw.
std::vector<Access> hooked_accesses(std::initializer_list<std::uint32_t> words, std::uint32_t base,
                                    RawCore& core) {
  std::uint32_t at = kCode;
  for (std::uint32_t w : words) core.put(at, {w}), at += 4;
  core.put(at, {kBlr});
  core.set_reg(UC_PPC_REG_3, base);
  core.set_reg(UC_PPC_REG_0, 0);
  core.set_reg(UC_PPC_REG_4, 0x12345678);
  core.set_reg(UC_PPC_REG_XER, 5);
  std::vector<Access> seen;
  core.hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, &on_access, &seen, base - 0x80, base + 0x80);
  EXPECT_EQ(core.run(kCode), UC_ERR_OK);
  return seen;
}

struct HookCase {
  const char* what;
  std::initializer_list<std::uint32_t> words;
  std::vector<Access> in_ram, in_region;
};

// In RAM, the loads and stores made in the library's C helpers (multiple,
// string, dcbz) pass no data hook, while plain and reservation forms pass
// one per access. In a callback region every access passes one.
TEST(UnicornDataHooks, HelperMadeAccessesToRamPassNone) {
  const std::uint32_t R = kRegion;
  const HookCase cases[] = {
      {"stw", {kStw}, {{true, kData, 4}}, {{true, R, 4}}},
      {"lwz", {kLwz}, {{false, kData, 4}}, {{false, R, 4}}},
      {"stmw", {kStmw}, {}, {{true, R, 4}, {true, R + 4, 4}, {true, R + 8, 4}, {true, R + 12, 4}}},
      {"lmw", {kLmw}, {}, {{false, R, 4}, {false, R + 4, 4}, {false, R + 8, 4}, {false, R + 12, 4}}},
      {"stswi", {kStswi}, {}, {{true, R, 4}, {true, R + 4, 2}}},
      {"stswi 7", {x_form(28, 3, 7, 725)}, {}, {{true, R, 4}, {true, R + 4, 2}, {true, R + 6, 1}}},
      {"lswi", {kLswi}, {}, {{false, R, 4}, {false, R + 4, 2}}},
      {"stswx", {kStswx}, {}, {{true, R, 4}, {true, R + 4, 1}}},
      {"dcbz", {kDcbz}, {}, {{true, R, 8}, {true, R + 8, 8}, {true, R + 16, 8}, {true, R + 24, 8}}},
      {"lwarx", {kLwarx}, {{false, kData, 4}}, {{false, R, 4}}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RawCore core;
      EXPECT_EQ(hooked_accesses(c.words, kData, core), c.in_ram);
    }
    RawCore core;
    RawCore::ok(uc_mmio_map(core.uc(), kRegion, kPage, &region_read, nullptr, &region_write, nullptr));
    EXPECT_EQ(hooked_accesses(c.words, kRegion, core), c.in_region);
  }
}

// A stwcx. passes the hooks as a load and, when it stores, a store; one
// without a reservation passes none and stores nothing.
TEST(UnicornDataHooks, ConditionalStorePassesThemWhenItStores) {
  {
    RawCore core;
    EXPECT_EQ(hooked_accesses({kLwarx, kStwcx}, kData, core),
              (std::vector<Access>{{false, kData, 4}, {false, kData, 4}, {true, kData, 4}}));
    EXPECT_EQ(core.word(kData), 0x12345678u);
    EXPECT_EQ(core.reg(UC_PPC_REG_CR) >> 28, 2u) << "CR0.EQ: stored";
  }
  RawCore core;
  EXPECT_TRUE(hooked_accesses({kStwcx}, kData, core).empty());
  EXPECT_EQ(core.word(kData), 0u);
  EXPECT_EQ(core.reg(UC_PPC_REG_CR) >> 28, 0u);
}

// Unlike a code hook, a data hook added after the code ran is called at
// once, the code's translation kept.
TEST(UnicornDataHooks, LateDataHookAppliesToTranslatedCode) {
  RawCore core;
  core.put(kCode, {kStw, kBlr});
  core.set_reg(UC_PPC_REG_3, kData);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  std::vector<Access> seen;
  core.hook(UC_HOOK_MEM_WRITE, &on_access, &seen, kData, kData + 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(seen.size(), 3u);
}

// The watchpoints' stop: a data hook that takes the permission from the
// access's mapping makes that access fault before it is made, with the
// whole instruction undone (no update of rA). The pc register then holds
// the block's start, not the instruction's: the CPU layer places it.
// Always the whole mapping, as the CPU layer does: protecting a part splits
// it, and the access then goes on reading the region the split freed.
struct Protect {
  uc_engine* uc;
  std::uint32_t perms;
};
void take_permission(uc_engine* uc, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
  const auto* p = static_cast<const Protect*>(user);
  uc_mem_protect(uc, mpc555::map::kSramMapBase, mpc555::map::kSramMapSize, p->perms);
}
struct Refused {
  int calls = 0;
  bool handled = false;
  uc_mem_type type{};
  std::uint32_t addr = 0;
};
bool on_refused(uc_engine*, uc_mem_type type, std::uint64_t addr, int, std::int64_t, void* user) {
  auto* r = static_cast<Refused*>(user);
  ++r->calls;
  r->type = type;
  r->addr = static_cast<std::uint32_t>(addr);
  return r->handled;
}

TEST(UnicornDataHooks, PermissionTakenInTheHookFaultsTheAccessBeforeItIsMade) {
  struct Case {
    const char* what;
    std::uint32_t word;
    int hook;
    std::uint32_t perms;
    uc_mem_type fault;
    uc_err err;
  };
  const Case cases[] = {
      {"stwu", kStwu, UC_HOOK_MEM_WRITE, UC_PROT_READ | UC_PROT_EXEC, UC_MEM_WRITE_PROT, UC_ERR_WRITE_PROT},
      {"lwzu", d_form(33, 4, 8, 3), UC_HOOK_MEM_READ, UC_PROT_WRITE | UC_PROT_EXEC, UC_MEM_READ_PROT,
       UC_ERR_READ_PROT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawCore core;
    core.put(kCode, {li(6, 1), c.word, li(6, 2), kBlr});
    core.put(kData + 8, {0xAAAAAAAA});
    core.set_reg(UC_PPC_REG_3, kData);
    core.set_reg(UC_PPC_REG_4, 0x12345678);
    Protect protect{core.uc(), c.perms};
    core.hook(c.hook, &take_permission, &protect, kData + 8, kData + 11);
    Refused refused;
    core.hook(UC_HOOK_MEM_PROT, &on_refused, &refused);
    EXPECT_EQ(core.run(kCode), c.err);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.type, c.fault);
    EXPECT_EQ(refused.addr, kData + 8);
    EXPECT_EQ(core.word(kData + 8), 0xAAAAAAAAu) << "nothing stored";
    EXPECT_EQ(core.reg(UC_PPC_REG_3), kData) << "rA not updated";
    EXPECT_EQ(core.reg(UC_PPC_REG_4), 0x12345678u) << "rD not loaded";
    EXPECT_EQ(core.reg(UC_PPC_REG_6), 1u);
    EXPECT_EQ(core.reg(UC_PPC_REG_PC), kCode) << "the block's start";
  }
}

// A store refused by the mapping's permission whose hook answers that it
// handled it is dropped without a word: the run goes on with nothing
// stored (flash writes are served elsewhere for this reason).
TEST(UnicornDataHooks, RefusedStoreHandledByTheHookIsDropped) {
  RawCore core;
  core.put(kCode, {li(6, 1), kStwu, li(6, 2), kBlr});
  core.put(kData + 8, {0xAAAAAAAA});
  core.set_reg(UC_PPC_REG_3, kData);
  core.set_reg(UC_PPC_REG_4, 0x12345678);
  RawCore::ok(uc_ctl_remove_cache(core.uc(), kCode, kCode + kPage));
  Refused refused{0, true};
  core.hook(UC_HOOK_MEM_WRITE_PROT, &on_refused, &refused);
  Protect protect{core.uc(), UC_PROT_READ | UC_PROT_EXEC};
  take_permission(core.uc(), UC_MEM_WRITE, 0, 0, 0, &protect);
  EXPECT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(core.word(kData + 8), 0xAAAAAAAAu) << "the store was dropped";
  EXPECT_EQ(core.reg(UC_PPC_REG_3), kData + 8) << "the rest of the instruction was carried out";
  EXPECT_EQ(core.reg(UC_PPC_REG_6), 2u);
}

}  // namespace
}  // namespace unicorn_test

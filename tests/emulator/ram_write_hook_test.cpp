// The RAM write hook sees every store to SRAM once, with the instruction
// that made it, also those Unicorn makes in C helpers (store multiple,
// string stores, dcbz, stwcx.) that no data hook sees.
#include <tuple>
#include <vector>

#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kProgram = 0x3FC000;
constexpr std::uint32_t kData = 0x3FD000;

constexpr std::uint32_t x_form(unsigned rd, unsigned ra, unsigned rb, unsigned xo) {
  return (31u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | (xo << 1);
}
constexpr std::uint32_t kStwR4_4 = 0x90830004;       // stw r4, 4(r3)
constexpr std::uint32_t kStmwR28_0 = 0xBF830000;     // stmw r28, 0(r3)
constexpr std::uint32_t kStswiR28_6 = x_form(28, 3, 6, 725);  // stswi r28, r3, 6
constexpr std::uint32_t kStswiR28_7 = x_form(28, 3, 7, 725);  // stswi r28, r3, 7
constexpr std::uint32_t kStswxR28 = x_form(28, 3, 6, 661);    // stswx r28, r3, r6 (XER count)
constexpr std::uint32_t kDcbz = x_form(0, 0, 3, 1014);        // dcbz 0, r3
constexpr std::uint32_t kLwarx = x_form(5, 0, 3, 20);         // lwarx r5, 0, r3
constexpr std::uint32_t kStwcx = x_form(4, 0, 3, 150) | 1;    // stwcx. r4, 0, r3

struct Store {
  std::uint32_t pc_offset, addr;
  unsigned size;
  bool operator==(const Store&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Store& s) {
  return os << "{pc+" << s.pc_offset << " " << std::hex << s.addr << std::dec << " " << s.size << "}";
}

struct HookCase {
  const char* name;
  std::vector<std::uint32_t> words;
  std::uint32_t r3;
  std::vector<Store> expect;  // for one pass over the words
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class RamWriteHook : public LibTest, public ::testing::WithParamInterface<HookCase> {
 protected:
  // Loads `words` at kProgram, then a branch to kProgram; pc there.
  void program(const std::vector<std::uint32_t>& words, std::uint32_t r3) {
    load_loop(kProgram, words);
    m.set_gpr(3, r3);
    m.set_gpr(4, 0xCAFEF00D);
    for (unsigned r = 5; r < 28; ++r) m.set_gpr(r, 0);
    for (unsigned r = 28; r < 32; ++r) m.set_gpr(r, 0x11111111 * (r - 27));
    m.set_xer(5);  // stswx's byte count
  }
};

TEST_P(RamWriteHook, ReportsEachStoreOnceWithItsPc) {
  const HookCase& c = GetParam();
  program(c.words, c.r3);
  std::vector<Store> seen;
  m.set_ram_write_hook([&](std::uint32_t pc, std::uint32_t addr, unsigned size) {
    seen.push_back(Store{pc - kProgram, addr, size});
  });
  const std::uint64_t pass = c.words.size() + 1;
  for (int round = 1; round <= 2; ++round) {  // the second from translated code
    SCOPED_TRACE(round);
    seen.clear();
    const auto s = m.run(RunLimits{std::nullopt, pass});
    ASSERT_EQ(s.reason, StopReason::InstructionLimit) << s.message;
    EXPECT_EQ(seen, c.expect);
  }
  m.set_ram_write_hook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RamWriteHook,
    ::testing::Values(
        HookCase{"plain_store", {kStwR4_4}, kData, {{0, kData + 4, 4}}},
        HookCase{"plain_store_to_the_split_page", {kStwR4_4}, 0x3F9800, {{0, 0x3F9804, 4}}},
        HookCase{"store_multiple",
                 {kStmwR28_0},
                 kData,
                 {{0, kData, 4}, {0, kData + 4, 4}, {0, kData + 8, 4}, {0, kData + 12, 4}}},
        HookCase{"store_multiple_from_the_split_page",
                 {kStmwR28_0},
                 0x3F9800,
                 {{0, 0x3F9800, 4}, {0, 0x3F9804, 4}, {0, 0x3F9808, 4}, {0, 0x3F980C, 4}}},
        HookCase{"store_string_immediate", {kStswiR28_6}, kData, {{0, kData, 4}, {0, kData + 4, 2}}},
        HookCase{"store_string_odd",
                 {kStswiR28_7},
                 kData,
                 {{0, kData, 4}, {0, kData + 4, 2}, {0, kData + 6, 1}}},
        HookCase{"store_string_indexed", {kStswxR28}, kData, {{0, kData, 4}, {0, kData + 4, 1}}},
        HookCase{"dcbz_zeroes_its_line", {kDcbz}, kData + 40, {{0, kData + 32, 32}}},
        HookCase{"reserved_store", {kLwarx, kStwcx}, kData, {{4, kData, 4}}},
        HookCase{"unreserved_store_does_not_store", {kStwcx}, kData, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emutest

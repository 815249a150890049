// The register view (cpu/unicorn/register_view.hpp): found for this
// library, and reading what the register interface reads, set by the host
// or by the core, between runs and inside a callback of a run.
#include <array>
#include <optional>

#include "cpu/unicorn/register_view.hpp"
#include "raw_core.hpp"

namespace unicorn_test {
namespace {

using mpc555::RegisterView;

constexpr std::uint32_t addi(unsigned rd, unsigned ra, std::int16_t v) {
  return (14u << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(v);
}

constexpr std::uint32_t cmpwi(unsigned crf, unsigned ra, std::int16_t v) {
  return (11u << 26) | (crf << 23) | (ra << 16) | static_cast<std::uint16_t>(v);
}
constexpr unsigned kCtr = 9;

void expect_as_interface(const RegisterView& view, uc_engine* uc) {
  for (unsigned n = 0; n < 32; ++n) {
    std::uint32_t g = 0;
    std::uint64_t f = 0;
    RawCore::ok(uc_reg_read(uc, UC_PPC_REG_0 + static_cast<int>(n), &g));
    RawCore::ok(uc_reg_read(uc, UC_PPC_REG_FPR0 + static_cast<int>(n), &f));
    EXPECT_EQ(view.gpr(n), g) << "r" << n;
    EXPECT_EQ(view.fpr(n), f) << "f" << n;
  }
  const struct {
    const char* name;
    int id;
    std::uint32_t seen;
  } others[] = {{"CR", UC_PPC_REG_CR, view.cr()},   {"LR", UC_PPC_REG_LR, view.lr()},
                {"CTR", UC_PPC_REG_CTR, view.ctr()}, {"XER", UC_PPC_REG_XER, view.xer()},
                {"MSR", UC_PPC_REG_MSR, view.msr()}, {"FPSCR", UC_PPC_REG_FPSCR, view.fpscr()}};
  for (const auto& r : others) {
    std::uint32_t v = 0;
    RawCore::ok(uc_reg_read(uc, r.id, &v));
    EXPECT_EQ(r.seen, v) << r.name;
  }
}

struct Seen {
  const RegisterView* view;
  std::optional<std::uint32_t> r4;
};

void at_third(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
  auto& seen = *static_cast<Seen*>(user);
  seen.r4 = seen.view->gpr(4);
}

TEST(RegisterView, ReadsWhatTheInterfaceReads) {
  // Two cores: the view of each is its own.
  RawCore core, other;
  const std::optional<RegisterView> view = RegisterView::of(core.uc());
  const std::optional<RegisterView> other_view = RegisterView::of(other.uc());
  ASSERT_TRUE(view && other_view) << "the library's CPU state was not found: registers go through its interface";

  for (unsigned n = 0; n < 32; ++n) {
    const std::uint32_t g = 0x9E3779B9u * (n + 1);
    const std::uint64_t f = 0x0123456789ABCDEFULL ^ (std::uint64_t{n} << 40);
    RawCore::ok(uc_reg_write(core.uc(), UC_PPC_REG_0 + static_cast<int>(n), &g));
    RawCore::ok(uc_reg_write(core.uc(), UC_PPC_REG_FPR0 + static_cast<int>(n), &f));
  }
  core.set_reg(UC_PPC_REG_CR, 0x9ABCDEF1);
  core.set_reg(UC_PPC_REG_CTR, 0x00C0FFEE);
  core.set_reg(UC_PPC_REG_XER, 0x0000007F);
  core.set_reg(UC_PPC_REG_MSR, core.reg(UC_PPC_REG_MSR) | 0x2000);  // FP
  core.set_reg(UC_PPC_REG_FPSCR, 0x00000003);                       // RN: toward minus infinity
  expect_as_interface(*view, core.uc());
  expect_as_interface(*other_view, other.uc());
  EXPECT_EQ(other_view->gpr(5), 0u);

  // The core's own writes, seen in the run (a code hook before the third
  // instruction) and after it.
  core.put(kCode, {li(3, 7), addi(4, 3, 1), addi(5, 4, 1), mtspr(kCtr, 5), cmpwi(7, 3, 8), kBlr});
  Seen seen{&*view, {}};
  core.hook(UC_HOOK_CODE, &at_third, &seen, kCode + 8, kCode + 8);
  ASSERT_EQ(core.run(kCode), UC_ERR_OK);
  EXPECT_EQ(seen.r4, 8u);
  EXPECT_EQ(view->gpr(5), 9u);
  EXPECT_EQ(view->ctr(), 9u);
  EXPECT_EQ(view->cr() & 0xF, 0x8u) << "CR7: 7 is less than 8";
  EXPECT_EQ(view->lr(), kReturn);
  expect_as_interface(*view, core.uc());
}

}  // namespace
}  // namespace unicorn_test

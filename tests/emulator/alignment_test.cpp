// The alignment exception of lmw, stmw, stwcx. and the floating-point loads and
// stores off a word boundary, which the core refuses before the access:
// delivered to guest-vectors.elf's 0x600 handler (which logs the entry and
// steps over the instruction) with SRR0 the instruction, DAR the address
// and DSISR its fields, nothing in memory or the registers changed; with
// an empty slot the run ends as for any unserved exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/exception_entry.hpp"
#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kMe = 0x1000, kRi = 0x2, kFp = 0x2000;
constexpr std::uint32_t kBranchToSelf = 0x48000000;
constexpr std::uint64_t kPi = 0x400921FB54442D18;  // f1 before the instruction

constexpr std::uint32_t d_form(unsigned op, unsigned rd, std::int16_t d, unsigned ra) {
  return (op << 26) | (rd << 21) | (ra << 16) | static_cast<std::uint16_t>(d);
}
constexpr std::uint32_t x_form(unsigned rd, unsigned ra, unsigned rb, unsigned xo) {
  return (31u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | (xo << 1);
}
constexpr std::uint32_t kLfdF1R8 = d_form(50, 1, 0, 8);   // lfd f1, 0(r8)
constexpr std::uint32_t kStfdF1R9 = d_form(54, 1, 0, 9);  // stfd f1, 0(r9)

// One form: rD/rS 26 (lmw, stmw) or f1, rA r3; D-forms take the offset
// as displacement, X-forms from r5.
struct Form {
  const char* name;
  unsigned op;  // primary opcode, or 31 with `xo`
  unsigned xo;
  bool store;
  bool update;
};
constexpr Form kForms[] = {
    {"lmw", 46, 0, false, false},      {"stmw", 47, 0, true, false},     {"lfs", 48, 0, false, false},
    {"lfsu", 49, 0, false, true},      {"lfd", 50, 0, false, false},     {"lfdu", 51, 0, false, true},
    {"stfs", 52, 0, true, false},      {"stfsu", 53, 0, true, true},     {"stfd", 54, 0, true, false},
    {"stfdu", 55, 0, true, true},      {"lfsx", 31, 535, false, false},  {"lfsux", 31, 567, false, true},
    {"lfdx", 31, 599, false, false},   {"lfdux", 31, 631, false, true},  {"stfsx", 31, 663, true, false},
    {"stfsux", 31, 695, true, true},   {"stfdx", 31, 727, true, false},  {"stfdux", 31, 759, true, true},
    {"stfiwx", 31, 983, true, false},
};

struct AlignCase {
  Form form;
  std::int16_t offset;  // from the data's start, which is doubleword-aligned
  bool multiple() const { return form.op == 46 || form.op == 47; }
  bool refused() const { return offset % 4 != 0; }
  std::uint32_t word() const {
    const unsigned rd = multiple() ? 26 : 1;
    return form.op == 31 ? x_form(rd, 3, 5, form.xo) : d_form(form.op, rd, offset, 3);
  }
};
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.form.name << " at +" << c.offset; }

std::vector<AlignCase> cases() {
  std::vector<AlignCase> out;
  // Word-aligned goes (a doubleword off its boundary too), the rest is refused.
  for (const Form& f : kForms) {
    for (std::int16_t off : {4, 2}) out.push_back(AlignCase{f, off});
  }
  for (const char* name : {"lmw", "stfd", "lfsux"}) {
    for (const Form& f : kForms) {
      if (std::string(f.name) == name) out.push_back(AlignCase{f, 1}), out.push_back(AlignCase{f, 7});
    }
  }
  return out;
}

class AlignmentTest : public ::testing::TestWithParam<AlignCase> {
 protected:
  AlignmentTest() : m(guest_image("guest-vectors.elf")) {}

  std::uint32_t scratch() const { return m.addr_of("scratch"); }
  std::uint32_t log_at() const { return m.addr_of("log"); }
  // The data, f1's first value and the stored f1 on the log's page, past
  // the one entry the handler writes.
  std::uint32_t data() const { return log_at() + 0x100; }
  std::uint32_t f1_in() const { return log_at() + 0x180; }
  std::uint32_t f1_out() const { return log_at() + 0x188; }
  static std::uint32_t pattern(unsigned i) { return 0x10203040u + 0x01010101u * i; }

  Machine m;
};

// f1 loaded, the instruction under test, f1 stored: a refused load leaves
// f1 as it was, a store leaves the data as it was, and the handler's
// step over the instruction brings the core to the end.
TEST_P(AlignmentTest, RefusedOffAWordBoundaryBeforeTheAccess) {
  const AlignCase& c = GetParam();
  const std::uint32_t words[] = {kLfdF1R8, c.word(), kStfdF1R9, kBranchToSelf};
  for (unsigned i = 0; i < 4; ++i) m.write32(scratch() + 4 * i, words[i]);
  for (unsigned i = 0; i < 16; ++i) m.write32(data() + 4 * i, pattern(i));
  m.write32(f1_in(), kPi >> 32);
  m.write32(f1_in() + 4, kPi & 0xFFFFFFFF);
  m.set_gpr(3, data());
  m.set_gpr(5, static_cast<std::uint32_t>(c.offset));
  m.set_gpr(8, f1_in());
  m.set_gpr(9, f1_out());
  for (unsigned r = 26; r < 32; ++r) m.set_gpr(r, 0xA0A0A0A0 + r);
  m.set_gpr(30, log_at());
  m.set_msr(kMe | kRi | kFp);
  m.set_pc(scratch());
  const auto stop = m.run_until(scratch() + 12, RunLimits{std::nullopt, 1000});
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;

  const std::uint32_t ea = data() + static_cast<std::uint32_t>(c.offset);
  const std::uint64_t f1 = (std::uint64_t{m.read32(f1_out())} << 32) | m.read32(f1_out() + 4);
  bool data_kept = true;
  for (unsigned i = 0; i < 16; ++i) data_kept = data_kept && m.read32(data() + 4 * i) == pattern(i);
  if (!c.refused()) {
    EXPECT_EQ(m.read32(log_at()), 0u) << "no entry";
    EXPECT_EQ(data_kept, !c.form.store);
    if (!c.form.store && !c.multiple()) {
      EXPECT_NE(f1, kPi);
    }
    if (c.form.op == 46) {
      EXPECT_EQ(m.gpr(26), pattern(1)) << "lmw loaded from +4";
    }
    EXPECT_EQ(m.gpr(3), c.form.update ? ea : data());
    return;
  }
  ASSERT_EQ(m.gpr(30), log_at() + 24) << "one entry";
  EXPECT_EQ(m.read32(log_at()), 0x600u);
  EXPECT_EQ(m.read32(log_at() + 4), scratch() + 4) << "SRR0: the instruction";
  EXPECT_EQ(m.read32(log_at() + 8), kMe | kRi | kFp) << "SRR1: no cause bits";
  EXPECT_EQ(m.read32(log_at() + 12), kMe) << "the entry MSR";
  EXPECT_EQ(m.read32(log_at() + 16), ea) << "DAR";
  EXPECT_EQ(m.read32(log_at() + 20), mpc555::alignment_dsisr(c.word())) << "DSISR";
  EXPECT_TRUE(data_kept);
  EXPECT_EQ(f1, kPi);
  EXPECT_EQ(m.gpr(3), data()) << "no update";
  for (unsigned r = 26; r < 32; ++r) {
    if (r != 30) {
      EXPECT_EQ(m.gpr(r), 0xA0A0A0A0 + r) << "r" << r;
    }
  }
  EXPECT_EQ(m.msr(), kMe | kRi | kFp);
}

INSTANTIATE_TEST_SUITE_P(Forms, AlignmentTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(info.param.form.name) + "_at_" + std::to_string(info.param.offset);
});

// A breakpoint on a refused instruction stops before the exception;
// going on enters it.
TEST(AlignmentBreakpoint, StopsBeforeTheEntry) {
  Machine m(guest_image("guest-vectors.elf"));
  const std::uint32_t code = m.addr_of("scratch"), log = m.addr_of("log");
  const std::uint32_t stmw = code + 4;
  m.write32(code, 0x60000000);            // nop
  m.write32(stmw, d_form(47, 28, 2, 3));  // stmw r28, 2(r3)
  m.write32(stmw + 4, kBranchToSelf);
  m.set_gpr(3, log + 0x100);
  m.set_gpr(30, log);
  m.set_msr(kMe | kRi);
  m.set_pc(code);
  m.add_breakpoint(stmw);
  auto stop = m.run(RunLimits{std::nullopt, 1000});
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(stop.pc, stmw);
  EXPECT_EQ(m.read32(log), 0u);
  m.remove_breakpoint(stmw);
  stop = m.run_until(stmw + 4, RunLimits{std::nullopt, 1000});
  ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
  EXPECT_EQ(m.read32(log), 0x600u);
  EXPECT_EQ(m.read32(log + 4), stmw);
}

// stwcx. as lwarx: a reservation made on a word, then the conditional
// store off a word boundary is refused and stores nothing; on the word it
// stores.
TEST(AlignmentStoreConditional, RefusedOffAWordBoundary) {
  for (const std::uint32_t offset : {0u, 2u}) {
    Machine m(guest_image("guest-vectors.elf"));
    const std::uint32_t code = m.addr_of("scratch"), log = m.addr_of("log"), data = log + 0x100;
    m.write32(code, x_form(4, 0, 3, 20));                      // lwarx r4, 0, r3
    m.write32(code + 4, x_form(6, 3, 5, 150) | 1);             // stwcx. r6, r3, r5
    m.write32(code + 8, kBranchToSelf);
    m.write32(data, 0x11111111);
    m.write32(data + 4, 0x22222222);
    m.set_gpr(3, data);
    m.set_gpr(5, offset);
    m.set_gpr(6, 0xCAFEF00D);
    m.set_gpr(30, log);
    m.set_msr(kMe | kRi);
    m.set_pc(code);
    const auto stop = m.run_until(code + 8, RunLimits{std::nullopt, 1000});
    ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
    if (offset == 0) {
      EXPECT_EQ(m.read32(log), 0u) << "no entry";
      EXPECT_EQ(m.read32(data), 0xCAFEF00Du);
      continue;
    }
    EXPECT_EQ(m.read32(log), 0x600u);
    EXPECT_EQ(m.read32(log + 4), code + 4) << "SRR0: the instruction";
    EXPECT_EQ(m.read32(log + 16), data + 2) << "DAR";
    EXPECT_EQ(m.read32(data), 0x11111111u);
    EXPECT_EQ(m.read32(data + 4), 0x22222222u);
  }
}

// DSISR as the D- and X-forms place the instruction's fields.
TEST(AlignmentDsisr, TakesTheOpcodeAndRegisterFields) {
  EXPECT_EQ(mpc555::alignment_dsisr(d_form(47, 28, 2, 3)), 0x5F83u);    // stmw r28, 2(r3): 1, 0111, 28, 3
  EXPECT_EQ(mpc555::alignment_dsisr(x_form(1, 3, 5, 759)), 0x1EC23u);  // stfdux f1, r3, r5: 11, 1, 1011, 1, 3
}

// guest-lib has no vector table: an empty 0x600 slot ends the run at the
// instruction, which has not run; with MSR[FP] clear a floating-point
// access is unavailable first, whatever its address.
TEST(AlignmentUnserved, EndsTheRunAtTheInstruction) {
  constexpr std::uint32_t kCode = 0x3FC000, kData = 0x3FC100;
  struct Case {
    std::uint32_t word;
    std::uint32_t msr;
    const char* says;
  };
  const Case table[] = {
      {d_form(47, 28, 2, 3), kMe, "alignment, instruction 0xBF830002"},                // stmw r28, 2(r3)
      {d_form(54, 1, 2, 3), kMe | kFp, "alignment, instruction 0xD8230002"},           // stfd f1, 2(r3)
      {d_form(54, 1, 2, 3), kMe, "floating-point unavailable (MSR[FP] clear)"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.says);
    Machine m(guest_image("guest-lib.elf"));
    m.write32(kCode, c.word);
    m.write32(kCode + 4, kBranchToSelf);
    for (unsigned i = 0; i < 8; ++i) m.write32(kData + 4 * i, 0);
    for (unsigned r = 28; r < 32; ++r) m.set_gpr(r, 0x11111111 * (r - 27));
    m.set_gpr(3, kData);
    m.set_msr(c.msr);
    m.set_pc(kCode);
    const auto stop = m.run(RunLimits{std::nullopt, 1000});
    EXPECT_EQ(stop.reason, StopReason::CpuException);
    EXPECT_EQ(stop.exit_code(), 5);
    EXPECT_EQ(stop.pc, kCode);
    const char* const vector = c.says[0] == 'a' ? "0x00000600" : "0x00000800";  // MSR[IP] clear
    EXPECT_EQ(stop.message,
              "unserved CPU exception: " + std::string(c.says) + " at pc 0x003FC000, vector " + vector + " empty");
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(m.read32(kData + 4 * i), 0u) << "nothing stored";
  }
}

}  // namespace
}  // namespace emutest

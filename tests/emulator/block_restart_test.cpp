// Each instruction of a block runs once, whatever the adapter does during
// it: here two register accesses of one form whose base changes between
// them, which has the block's loads and stores hooked for its next run,
// after a served instruction (r16 came out 6 after an SPR move, SPRG0 and
// QDSCI_IL written twice, when the core went back to the move).
#include <map>
#include <vector>

#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kProgram = 0x3FC000;
constexpr std::uint32_t kNop = 0x60000000;

struct Served {
  const char* what;
  std::vector<std::uint32_t> words;  // run after r16 is cleared
};

const Served kServed[] = {
    {"nothing", {kNop}},
    {"mtspr SPRG0", {0x7E1043A6}},           // mtsprg 0, r16: served in its block
    {"mfspr SPRG0", {0x7CB042A6}},           // mfsprg r5, 0
    {"mtspr SRR0", {0x7E1A03A6}},            // mtsrr0 r16
    {"mfspr DEC", {0x7CB602A6}},             // mfdec r5: served with a pc write
    {"mtmsr", {0x7CC000A6, 0x7CC00124}},     // mfmsr r6; mtmsr r6
};

struct Accesses {
  const char* what;
  std::uint32_t word;  // rD or rS is r4, the address in r3
};

const Accesses kAccesses[] = {
    {"stores", 0xB0830000},  // sth r4, 0(r3)
    {"loads", 0xA0830000},   // lhz r4, 0(r3)
};

// li r16,0; the served instructions; r16 += 1, += 2; then the access to
// QDSCI_IL and, with r3 moved on, to SWSR; b .
std::vector<std::uint32_t> program(const Served& served, std::uint32_t access) {
  std::vector<std::uint32_t> w{0x3A000000};  // li r16, 0
  w.insert(w.end(), served.words.begin(), served.words.end());
  const std::uint32_t rest[] = {
      0x3A100001,  // addi r16, r16, 1
      0x3A100002,  // addi r16, r16, 2
      0x3C600030,  // lis r3, 0x30
      0x60635004,  // ori r3, r3, 0x5004: QDSCI_IL
      0x38800100,  // li r4, 0x100
      access,
      0x3C60002F,  // lis r3, 0x2F
      0x6063C00E,  // ori r3, r3, 0xC00E: SWSR
      0x3880556C,  // li r4, 0x556C
      access,
      0x48000000,  // b .
  };
  w.insert(w.end(), std::begin(rest), std::end(rest));
  return w;
}

TEST(BlockRestart, InstructionsAfterAServedOneRunOnceWhenTheBlockIsHookedForItsNextRun) {
  for (const bool skip : {true, false}) {
    for (const Served& served : kServed) {
      for (const Accesses& access : kAccesses) {
        SCOPED_TRACE(testing::Message() << served.what << ", then " << access.what
                                        << (skip ? "" : ", without idle skipping"));
        MachineConfig config;
        config.skip_idle = skip;
        Machine m(guest_image("guest-lib.elf"), config);
        const std::vector<std::uint32_t> words = program(served, access.word);
        std::uint32_t at = kProgram;
        for (std::uint32_t w : words) m.write32(at, w), at += 4;
        const std::uint32_t branch = at - 4;
        m.set_pc(kProgram);
        Recorder rec(m);
        const std::uint64_t before = m.instructions();
        const mpc555::StopInfo stop = m.run_until(branch, RunLimits{std::nullopt, 100});
        ASSERT_EQ(stop.reason, StopReason::Breakpoint) << stop.message;
        EXPECT_EQ(m.gpr(16), 3u);
        EXPECT_EQ(m.instructions() - before, words.size() - 1) << "instructions counted twice";
        std::map<std::uint32_t, int> seen;
        for (const BusEvent& e : rec.events) ++seen[e.addr];
        for (const auto& [addr, n] : seen) EXPECT_EQ(n, 1) << "address 0x" << std::hex << addr;
        EXPECT_EQ(seen.count(0x305004) + seen.count(kSwsr), 2u);
      }
    }
  }
}

}  // namespace
}  // namespace emutest

// Instructions between a served SPR move and the end of a block run once:
// a store to one register block, then to another, must not send the core
// back to the SPR move (r16 came out 6, SPRG0 and QDSCI_IL written twice).
#include "guest.hpp"

namespace emutest {
namespace {

using mpc555::RunLimits;

constexpr std::uint32_t kProgram = 0x3FC000;
constexpr std::uint32_t kWords[] = {
    0x3A000000,  // li r16, 0
    0x7E1043A6,  // mtsprg 0, r16
    0x3A100001,  // addi r16, r16, 1
    0x3A100002,  // addi r16, r16, 2
    0x3C600030,  // lis r3, 0x30
    0x60635004,  // ori r3, r3, 0x5004: QDSCI_IL
    0x38800100,  // li r4, 0x100
    0xB0830000,  // sth r4, 0(r3)
    0x3C60002F,  // lis r3, 0x2F
    0x6063C00E,  // ori r3, r3, 0xC00E: SWSR
    0x3880556C,  // li r4, 0x556C
    0xB0830000,  // sth r4, 0(r3)
    0x48000000,  // b .
};

class BlockRestart : public LibTest {};

TEST_F(BlockRestart, StoresToTwoRegisterBlocksAfterAnSprMoveRunOnce) {
  std::uint32_t at = kProgram;
  for (std::uint32_t w : kWords) m.write32(at, w), at += 4;
  m.set_pc(kProgram);
  Recorder rec(m);
  m.run(RunLimits{std::nullopt, 40});
  EXPECT_EQ(m.gpr(16), 3u);
  EXPECT_EQ(rec.at(0x305004).size(), 1u);
}

}  // namespace
}  // namespace emutest

// Why the adapter halts between blocks only (cpu/unicorn/access_locator.hpp):
// a stop asked for from a register access ends the start right after that
// store, not at the end of its block, and the pc is then where the library
// last set it: at the block start, or, while any code hook is set, at the
// last hooked instruction before the store.
#include <cstdint>

#include "raw_core.hpp"

namespace unicorn_test {
namespace {

std::uint64_t read_nothing(uc_engine*, std::uint64_t, unsigned, void*) { return 0; }
void stop_on_write(uc_engine* uc, std::uint64_t, unsigned, std::uint64_t, void* user) {
  ++*static_cast<int*>(user);
  uc_emu_stop(uc);
}
void nothing(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

TEST(UnicornLibrary, AStopFromARegisterStoreEndsTheStartRightAfterItWithThePcNotThere) {
  for (const bool hooked : {false, true}) {
    SCOPED_TRACE(hooked ? "a code hook on the second instruction" : "no code hook");
    RawCore core;
    int writes = 0;
    core.map_register_space(&read_nothing, &stop_on_write, &writes);
    core.put(kCode, {li(5, 1), li(6, 1), lis(3, 0x30), stw(5, 0x5004, 3), li(7, 1), kBlr});  // stw to QDSCI_IL
    if (hooked) core.hook(UC_HOOK_CODE, &nothing, nullptr, kCode + 4, kCode + 4);
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(core.reg(UC_PPC_REG_6), 1u);
    EXPECT_EQ(core.reg(UC_PPC_REG_7), 0u) << "the rest of the block ran";
    EXPECT_EQ(core.reg(UC_PPC_REG_PC), hooked ? kCode + 4 : kCode);
  }
}

}  // namespace
}  // namespace unicorn_test

// Where the library keeps SRR0, SRR1, DAR, DSISR and SPRG0-3
// (cpu/unicorn/context_fields.hpp), as the engine writes them so that the
// library's own mfspr reads the machine's values: a value written at the
// live place is what its mfspr reads, and its mtspr writes that place.
#include <cstdint>
#include <cstring>
#include <optional>

#include "cpu/unicorn/context_fields.hpp"
#include "cpu/unicorn/register_view.hpp"
#include "raw_core.hpp"

namespace unicorn_test {
namespace {

TEST(UnicornLibrary, ExceptionRegistersLieWhereTheProbeFindsThem) {
  for (unsigned spr : {18u, 19u, 26u, 27u, 272u, 273u, 274u, 275u}) {
    SCOPED_TRACE(spr);
    RawCore core;
    const std::optional<mpc555::RegisterView> view = mpc555::RegisterView::of(core.uc());
    const std::optional<std::size_t> at = mpc555::exception_spr_offset(spr);
    ASSERT_TRUE(view && at);
    std::uint8_t* live = view->live(*at);
    ASSERT_NE(live, nullptr);
    const std::uint32_t written = 0x13570000u | spr;
    std::memcpy(live, &written, 4);
    core.put(kCode, {mfspr(6, spr), li(5, 0x2468), mtspr(spr, 5), kBlr});
    ASSERT_EQ(core.run(kCode), UC_ERR_OK);
    EXPECT_EQ(core.reg(UC_PPC_REG_6), written);
    std::uint32_t moved = 0;
    std::memcpy(&moved, live, 4);
    EXPECT_EQ(moved, 0x2468u);
  }
}

}  // namespace
}  // namespace unicorn_test

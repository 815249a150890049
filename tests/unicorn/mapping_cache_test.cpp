// The mapping cache (cpu/unicorn/mapping_cache.cpp): in effect in this
// program, and a mapping changed between runs, or inside one, is the one
// the next access finds.
#include <dlfcn.h>

#include <array>
#include <vector>

#include "cpu/byte_order.hpp"
#include "cpu/unicorn/engine.hpp"
#include "cpu/unicorn/mapping_cache.hpp"
#include "raw_core.hpp"

struct MemoryRegion;
extern "C" MemoryRegion* memory_mapping(struct uc_struct*, std::uint64_t);

namespace unicorn_test {
namespace {

using mpc555::Engine;

TEST(MappingCache, ReplacesTheLibraryLookup) {
  EXPECT_TRUE(mpc555::mapping_cache_active());
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "memory_mapping"), reinterpret_cast<void*>(&memory_mapping));
  EXPECT_NE(dlsym(RTLD_NEXT, "memory_mapping"), nullptr);
}

struct Stores {
  std::vector<std::uint32_t> values;
};
void on_store(void* owner, std::uint32_t, unsigned, std::uint64_t value) {
  static_cast<Stores*>(owner)->values.push_back(static_cast<std::uint32_t>(value));
}
std::uint64_t no_read(void*, std::uint32_t, unsigned) { return 0; }

// The code stores r3 to a page that is RAM for the first run, then
// register space, then RAM again in another buffer: each run's store goes
// where the page is mapped then, though the page was looked up before.
TEST(MappingCache, AStoreFindsThePageAsMappedNow) {
  constexpr std::uint32_t kData = kCode + kPage;
  alignas(4) std::array<std::uint8_t, kPage> code{}, first{}, second{};
  const std::uint32_t words[] = {lis(9, static_cast<std::uint16_t>((kData + 0x8000) >> 16)),  // the store adds its offset signed
                                 stw(3, static_cast<std::int16_t>(kData & 0xFFFF), 9), kBlr};
  for (std::size_t i = 0; i < std::size(words); ++i) mpc555::store_be(code.data() + 4 * i, 4, words[i]);
  Stores seen;
  Engine engine;
  engine.map_ram(kCode, kPage, code.data(), true);
  engine.map_ram(kData, kPage, first.data(), true);
  auto run = [&](std::uint32_t r3) {
    engine.reset_core(kCode);
    engine.set_gpr(3, r3);
    engine.set_reg(mpc555::Reg::Lr, kReturn);
    engine.start(kCode, kReturn);
  };
  run(0x11111111);
  EXPECT_EQ(mpc555::load_be(first.data(), 4), 0x11111111u);
  engine.unmap(kData, kPage);
  engine.map_callbacks(kData, kPage, &no_read, &on_store, &seen);
  run(0x22222222);
  EXPECT_EQ(seen.values, std::vector<std::uint32_t>{0x22222222u});
  EXPECT_EQ(mpc555::load_be(first.data(), 4), 0x11111111u);
  engine.unmap(kData, kPage);
  engine.map_ram(kData, kPage, second.data(), true);
  run(0x33333333);
  EXPECT_EQ(mpc555::load_be(second.data(), 4), 0x33333333u);
  EXPECT_EQ(seen.values.size(), 1u);
}

}  // namespace
}  // namespace unicorn_test

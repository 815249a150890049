// monitor-ram runs on the watchdog its loader left running: with a short
// count, no command may starve it, however long it works.
#include "session.hpp"
#include "srec.hpp"

namespace montest {
namespace {

constexpr std::uint32_t kCount = 0x2000;  // clocks: 410 us at 20 MHz
constexpr std::uint32_t kSwsr = 0x2FC00E;

// Time between the completed services (0x556C then 0xAA39), longest.
struct Services : mpc555::BusObserver {
  Picos last = 0, longest = 0;
  bool key1 = false;
  void on_access(const mpc555::BusEvent& e) override {
    if (!e.write || e.addr != kSwsr) return;
    if (e.value == 0x556C) {
      key1 = true;
    } else if (e.value == 0xAA39 && key1) {
      if (last != 0) longest = std::max(longest, e.time - last);
      last = e.time;
      key1 = false;
    }
  }
};

TEST(Watchdog, LongCommandsServiceItUnderAShortCount) {
  MachineConfig config;
  config.sypcr_at_reset = kCount << 16 | 0xFF04;  // SWE, bus monitor, SWP 0
  Session s("monitor-ram.elf", config);
  const std::uint32_t free = s.m().addr_of("__LOAD_START"), end = s.m().addr_of("__LOAD_END");
  char fill[64], crc[64], dump[64];
  std::snprintf(fill, sizeof fill, "f %x %x 5a", free, end - free);
  std::snprintf(crc, sizeof crc, "c 3f9800 6800");  // all of the SRAM
  std::snprintf(dump, sizeof dump, "d.w %x 400", free);
  Services services;
  s.m().bus().add_observer(services);
  // Skipped idle passes each serviced it: the stretch ends with the last.
  s.m().set_skip_observer([&](const mpc555::IdleSkip& skip) {
    if (services.last != 0) services.last = std::max(services.last, skip.start + (skip.passes - 1) * skip.pass_time);
  });
  const Picos before = s.m().now();
  s.reply(fill);
  // Without its services the fill alone would outlast the count.
  EXPECT_GT((s.m().now() - before) * s.m().system_hz() / mpc555::kPicosPerSecond, 4 * kCount);
  EXPECT_TRUE(s.reply(crc).starts_with("CRC-32 003F9800-003FFFFF: "));
  s.reply(dump);
  s.send("l\r");
  s.read_until("abandons\r\n");
  s.send(srec_file(free, Bytes(2048, 0xA5), free), false);
  EXPECT_TRUE(s.read_until("\r\n> ", 20000).find("loaded 67 records") != std::string::npos);
  s.m().bus().remove_observer(services);
  s.m().set_skip_observer(nullptr);
  const Picos clock = mpc555::kPicosPerSecond / s.m().system_hz();
  EXPECT_LT(services.longest / clock, kCount) << "longest stretch without a service, in clocks";
}

}  // namespace
}  // namespace montest

// example-irq, loaded and run through the monitor as a user does: l and the
// file, g, keys typed while it runs, q to return. Its keys come from SCI1's
// receive interrupt and its uptime from the decrementer, both through the
// handler it installs with the call table.
#include <string>
#include <vector>

#include "session.hpp"

namespace montest {
namespace {

constexpr char kBanner[] = "example-irq: each key with the uptime, q returns\n";

std::string load(Session& s) {
  s.send("l\r");
  s.read_until("abandons\r\n");
  s.send(read_file(std::string(MPC555_IMAGE_DIR) + "/example-irq.srec"));
  return unix_lines(s.read_until("\r\n> "));
}

// Loads and starts it: g, and the banner.
void start(Session& s) {
  const std::string loaded = load(s);
  EXPECT_TRUE(loaded.starts_with("header example-irq.elf\nloaded ")) << loaded;
  EXPECT_TRUE(loaded.ends_with(", entry 003FD000\n> ")) << loaded;
  s.send("g\r");
  EXPECT_EQ(unix_lines(s.read_until("q returns\r\n")), std::string("g\n") + kBanner);
}

// One key's line, "[1.23 s] a": the key as shown, and the uptime in ticks
// of 10 ms (-1: no such line).
struct Shown {
  std::string key;
  long ticks = -1;
};
Shown shown(const std::string& line) {
  Shown k;
  const std::size_t dot = line.find('.'), end = line.find(" s] ");
  if (!line.starts_with("[") || dot == std::string::npos || end != dot + 3 || !line.ends_with("\r\n")) return k;
  k.ticks = std::stol(line.substr(1, dot - 1)) * 100 + std::stol(line.substr(dot + 1, 2));
  k.key = line.substr(end + 4, line.size() - end - 6);
  return k;
}

Shown type_key(Session& s, const std::string& key) {
  s.send(key);
  return shown(s.read_until("\r\n"));
}

constexpr mpc555::Picos kTick = 10'000'000'000;  // 10 ms

// The keys' lines of `keys`, sent as a paste at the line rate.
std::vector<Shown> paste_keys(Session& s, const std::string& keys) {
  s.send(keys, false);
  std::vector<Shown> lines;
  std::string out = s.read_until(keys.substr(keys.size() - 1) + "\r\n");
  for (std::size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(shown(out.substr(at, end + 2 - at)));
  }
  return lines;
}

TEST_F(FlashMonitor, ExampleIrqShowsEachKeyWithTheUptimeAndQReturnsHowMany) {
  start(s());
  const Shown first = type_key(s(), "a");
  const mpc555::Picos t0 = s().m().now();
  EXPECT_EQ(first.key, "a");
  s().run_for(500);
  // The uptime follows the board's time, a tick every 10 ms.
  const Shown later = type_key(s(), "\x1b");
  EXPECT_EQ(later.key, "0x1B");
  const long elapsed = static_cast<long>((s().m().now() - t0) / kTick);
  EXPECT_GE(later.ticks - first.ticks, elapsed - 2);
  EXPECT_LE(later.ticks - first.ticks, elapsed + 2);
  // Keys at the full line rate are each shown.
  const std::vector<Shown> pasted = paste_keys(s(), "xyz");
  ASSERT_EQ(pasted.size(), 3u);
  EXPECT_EQ(pasted[0].key + pasted[1].key + pasted[2].key, "xyz");
  s().send("q");
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), "returned 00000005\n> ");
}

TEST_F(FlashMonitor, ExampleIrqTakesKeysTypedBeforeItStarted) {
  EXPECT_TRUE(load(s()).starts_with("header example-irq.elf\n"));
  s().send("g\rkq", false);
  const std::string out = unix_lines(s().read_until("\r\n> "));
  EXPECT_TRUE(out.starts_with(std::string("g\n") + kBanner + "[0.")) << out;
  EXPECT_TRUE(out.ends_with(" s] k\nreturned 00000001\n> ")) << out;
}

TEST_F(FlashMonitor, CtrlCStopsExampleIrqAndGGoesOnWithItsTickRunning) {
  start(s());
  const long before = type_key(s(), "a").ticks;
  s().send("\x03");
  const std::string stop = unix_lines(s().read_until("\r\n> "));
  EXPECT_TRUE(stop.starts_with("stopped at ")) << stop;
  // In the program, or in the monitor's ClearWatchdog that its wait calls
  // (where the key lands depends on the monitor's code and timing).
  const std::string regs = s().reply("r");
  EXPECT_TRUE(regs.find("\npc  003FD") != std::string::npos || regs.find("lr  003FD") != std::string::npos) << regs;
  s().send("g\r");
  s().read_until("g\r\n");
  s().run_for(200);
  const Shown after = type_key(s(), "b");
  EXPECT_EQ(after.key, "b");
  EXPECT_GT(after.ticks, before + 15) << "the tick stopped";
  s().send("q");
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), "returned 00000002\n> ");
}

TEST_F(FlashMonitor, ExampleIrqGetsTheKeysTypedWhileItWasStoppedAsItGoesOn) {
  start(s());
  s().send("\x03");
  EXPECT_TRUE(unix_lines(s().read_until("\r\n> ")).starts_with("stopped at "));
  // Pasted behind a command with a long reply: g and the key wait in the
  // monitor's buffer meanwhile, and no key follows that would bring the
  // one left there with its own interrupt.
  s().send("r\rg\rb", false);
  const std::string out = unix_lines(s().read_until(" s] b\r\n", 1000));
  EXPECT_NE(out.find("\n> g\n[0."), std::string::npos) << out;
  s().send("q");
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), "returned 00000001\n> ");
}

TEST(RamMonitor, ExampleIrqSaysTheMonitorForwardsNoInterrupts) {
  Session ram("monitor-ram.elf");
  EXPECT_TRUE(load(ram).starts_with("header example-irq.elf\n"));
  EXPECT_EQ(ram.reply("g"), "example-irq: this monitor forwards no interrupts (monitor-flash does)\nreturned FFFFFFFF\n");
}

}  // namespace
}  // namespace montest

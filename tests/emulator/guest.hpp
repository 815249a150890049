#pragma once
// Shared fixture pieces: the guest programs of tests/guest, a machine around
// one of them, and a recorder of bus events.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cpu/machine.hpp"
#include "models/board.hpp"

namespace emutest {

using mpc555::BusEvent;
using mpc555::Machine;
using mpc555::MachineConfig;
using mpc555::Picos;
using mpc555::StopReason;

inline constexpr std::uint32_t kSci1 = 0x305008;
inline constexpr std::uint32_t kSc1Sr = kSci1 + 4;
inline constexpr std::uint32_t kSc1Dr = kSci1 + 6;
inline constexpr std::uint32_t kSwsr = 0x2FC00E;
inline constexpr std::uint32_t kSypcr = 0x2FC004;
inline constexpr Picos kUs = 1'000'000;
inline constexpr Picos kMs = 1'000 * kUs;
inline constexpr Picos kCycle20MHz = 50'000;  // ps

inline std::string guest_path(const std::string& name) { return std::string(MPC555_GUEST_DIR) + "/" + name; }

inline std::shared_ptr<const mpc555::Image> guest_image(const std::string& name) {
  return std::make_shared<const mpc555::Image>(mpc555::Image::load(guest_path(name)));
}

// Every bus event, as the trace sees it.
class Recorder : public mpc555::BusObserver {
 public:
  explicit Recorder(Machine& m) : m_(m) { m_.bus().add_observer(*this); }
  ~Recorder() override { m_.bus().remove_observer(*this); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  void on_access(const BusEvent& e) override {
    BusEvent copy = e;
    names.emplace_back(e.name);
    events.push_back(copy);
  }
  // Events at one address.
  std::vector<BusEvent> at(std::uint32_t addr) const {
    std::vector<BusEvent> out;
    for (const auto& e : events) {
      if (e.addr == addr) out.push_back(e);
    }
    return out;
  }
  std::vector<BusEvent> events;
  std::vector<std::string> names;  // owned copies of the names

 private:
  Machine& m_;
};

// A machine on guest-lib.elf, whose functions the tests call.
class LibTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const mpc555::Image> lib() {
    static auto image = guest_image("guest-lib.elf");
    return image;
  }
  explicit LibTest(MachineConfig config = {}) : m(lib(), config) {}

  std::uint32_t sym(const char* name) const { return m.addr_of(name); }
  mpc555::CallResult call(const char* fn, std::initializer_list<std::uint32_t> args = {},
                          std::uint64_t budget = 1'000'000) {
    return m.call(fn, args, budget);
  }
  std::uint32_t value(const char* fn, std::initializer_list<std::uint32_t> args = {}) {
    auto r = call(fn, args);
    EXPECT_TRUE(r.returned()) << fn << ": " << r.stop.message;
    return r.r3;
  }

  // Hand-made code: `words` at `at`, then a branch back to `at`; pc there.
  void load_loop(std::uint32_t at, std::span<const std::uint32_t> words) {
    constexpr std::uint32_t kBranch = 0x48000000;  // b, displacement added
    std::uint32_t a = at;
    for (std::uint32_t w : words) {
      m.write32(a, w);
      a += 4;
    }
    m.write32(a, kBranch | ((at - a) & 0x03FFFFFC));
    m.set_pc(at);
  }

  Machine m;
};

}  // namespace emutest

// The bus's routing on its own: each address reaches the model whose window
// holds it, however the lookups before went, and only models with
// time-driven state are brought forward.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bus/bus.hpp"

namespace mpc555 {
namespace {

// Answers every read with its own tag; counts how often time reaches it.
class Tagged final : public Peripheral {
 public:
  Tagged(std::uint32_t tag, bool timed) : tag_(tag), timed_(timed) {}
  void reset() override {}
  Access read(std::uint32_t, unsigned, std::uint32_t& value, Picos) override {
    value = tag_;
    return Access::Ok;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t, Picos) override { return Access::Ok; }
  Access peek(std::uint32_t, unsigned, std::uint32_t& value) const override {
    value = tag_;
    return Access::Ok;
  }
  void advance(Picos) override { ++advanced; }
  Picos next_event() const override { return 1000 + tag_; }
  bool timed() const override { return timed_; }
  std::string_view reg_name(std::uint32_t) const override { return "TAG"; }
  unsigned advanced = 0;

 private:
  std::uint32_t tag_;
  bool timed_;
};

std::uint32_t read_tag(Bus& bus, std::uint32_t addr) {
  std::uint32_t v = 0;
  return bus.read(addr, 2, v, 0, 0) == Access::Ok ? v : 0xDEAD;
}

TEST(Bus, EveryAddressReachesItsOwnWindowWhateverWasLookedUpBefore) {
  // Windows whose addresses lie a multiple of 32 bytes apart share a slot
  // of the table of recent addresses.
  Tagged a(1, true), b(2, true), c(3, true);
  Bus bus;
  bus.map(0x300100, 2, a);
  bus.map(0x300120, 2, b);
  EXPECT_EQ(bus.find(0x300140), nullptr);
  const struct {
    std::uint32_t addr;
    std::uint32_t tag;
  } order[] = {{0x300100, 1}, {0x300120, 2}, {0x300100, 1}, {0x300100, 1}, {0x300120, 2}, {0x300140, 0xDEAD}};
  for (const auto& step : order) EXPECT_EQ(read_tag(bus, step.addr), step.tag) << std::hex << step.addr;
  // A window mapped later is found where a bus error was before.
  bus.map(0x300140, 2, c);
  EXPECT_EQ(bus.find(0x300140), &c);
  EXPECT_EQ(read_tag(bus, 0x300140), 3u);
  EXPECT_EQ(read_tag(bus, 0x300120), 2u);
}

// On a fresh bus every slot of the table is empty: the first lookup of
// any address, the low ones that empty slots are made of included, is
// answered by the windows alone.
TEST(Bus, AFreshBusAnswersEveryFirstLookupFromItsWindows) {
  Tagged low(1, false);
  Bus bus, bare;
  bus.map(0x0, 0x20, low);
  for (std::uint32_t addr = 0; addr < 0x40; addr += 2) {
    EXPECT_EQ(bus.find(addr), addr < 0x20 ? &low : nullptr) << std::hex << addr;
    EXPECT_EQ(bare.find(addr), nullptr) << std::hex << addr;
  }
}

TEST(Bus, OnlyTimedModelsAreAdvancedAndAskedForEvents) {
  Tagged timed(1, true), untimed(2, false);
  Bus bus;
  bus.map(0x300000, 2, untimed);
  bus.map(0x300002, 2, timed);
  read_tag(bus, 0x300000);
  bus.advance(5);
  EXPECT_EQ(timed.advanced, 2u);
  EXPECT_EQ(untimed.advanced, 0u);
  EXPECT_EQ(bus.next_event(), 1001u);
}

// Keeps its next event time, as a model whose advance() is cheap to skip.
class Keeping final : public Peripheral {
 public:
  explicit Keeping(Picos next) { set_next(next); }
  void set_next(Picos next) { set_quiet_until(next); }
  void reset() override {}
  Access read(std::uint32_t, unsigned, std::uint32_t& value, Picos) override {
    value = 0;
    return Access::Ok;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t, Picos) override { return Access::Ok; }
  Access peek(std::uint32_t, unsigned, std::uint32_t& value) const override {
    value = 0;
    return Access::Ok;
  }
  void advance(Picos) override { ++advanced; }
  Picos next_event() const override { return quiet_until(); }
  std::string_view reg_name(std::uint32_t) const override { return "KEEP"; }
  unsigned advanced = 0;
};

TEST(Bus, AModelIsAdvancedOnlyOnceItsKeptEventIsDue) {
  Keeping kept(100);
  Bus bus;
  bus.map(0x300000, 2, kept);
  bus.advance(99);
  EXPECT_EQ(kept.advanced, 0u);
  bus.advance(100);
  EXPECT_EQ(kept.advanced, 1u);
}

// The bus looks at no model before the earliest kept time; a model that
// moves its time, earlier or later, between accesses is still met on time.
TEST(Bus, AKeptEventMovedBetweenAccessesIsMetOnTime) {
  Keeping early(100), late(500);
  Bus bus;
  bus.map(0x300000, 2, early);
  bus.map(0x300002, 2, late);
  bus.advance(50);
  late.set_next(60);  // earlier than any the bus knew of
  bus.advance(59);
  EXPECT_EQ(late.advanced, 0u);
  bus.advance(60);
  EXPECT_EQ(late.advanced, 1u);
  EXPECT_EQ(early.advanced, 0u);
  early.set_next(1000);  // later: the bus finds it when it next looks
  late.set_next(kNever);
  bus.advance(999);
  EXPECT_EQ(early.advanced, 0u);
  early.set_next(200);
  bus.advance(200);
  EXPECT_EQ(early.advanced, 1u);
  EXPECT_EQ(late.advanced, 1u);
}

TEST(Bus, ATimedModelBelongsToOneBusAtATime) {
  Keeping kept(100);
  Bus other;
  {
    Bus bus;
    bus.map(0x300000, 2, kept);
    bus.map(0x300010, 2, kept);  // a second window of the same model
    EXPECT_THROW(other.map(0x300000, 2, kept), std::invalid_argument);
  }
  other.map(0x300000, 2, kept);  // free again once its bus is gone
  kept.set_next(10);
  other.advance(10);
  EXPECT_EQ(kept.advanced, 1u);
}

TEST(Bus, PendingAfterTellsAKeptEventStillAhead) {
  Keeping kept(100);
  Tagged unknown(1, true);  // keeps no time: it never counts
  Bus bus;
  bus.map(0x300000, 2, kept);
  bus.map(0x300002, 2, unknown);
  EXPECT_TRUE(bus.pending_after(99));
  EXPECT_FALSE(bus.pending_after(100)) << "due now: advance() takes it";
  kept.set_next(kNever);
  EXPECT_FALSE(bus.pending_after(99));
}

// A model whose event a store at kHold holds off, as the pass's stores
// there say: one 0x1 store holds it off in every pass, others only where
// they run. Keeps what it was told of skipped passes.
class Holding final : public Peripheral {
 public:
  static constexpr std::uint32_t kHold = 0x300010;
  explicit Holding(Picos next) : next_(next) {}
  void reset() override {}
  Access read(std::uint32_t, unsigned, std::uint32_t& value, Picos) override {
    value = 0;
    return Access::Ok;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t, Picos) override { return Access::Ok; }
  Access peek(std::uint32_t, unsigned, std::uint32_t& value) const override {
    value = 0;
    return Access::Ok;
  }
  Picos next_event() const override { return next_; }
  std::string_view reg_name(std::uint32_t) const override { return "HOLD"; }
  bool store_keeps_idle(std::uint32_t addr) const override { return addr == kHold; }
  PassHold judge_pass(std::span<const PassAccess> pass, std::uint64_t) const override {
    PassHold hold = PassHold::None;
    for (const PassAccess& a : pass) {
      if (a.write && a.addr == kHold) hold = a.value == 1 ? PassHold::Every : PassHold::Renewed;
    }
    return hold;
  }
  void account_for_passes(std::uint64_t passes, std::span<const PassAccess> last_pass) override {
    accounted += passes;
    last_time = last_pass.back().time;
  }
  Picos next_;
  std::uint64_t accounted = 0;
  Picos last_time = 0;
};

TEST(Bus, AStoreKeepsAPassIdleWhereItsModelSaysSo) {
  Holding holding(500);
  Keeping kept(100);
  Bus bus;
  bus.map(Holding::kHold, 4, holding);
  bus.map(0x300000, 2, kept);
  EXPECT_TRUE(bus.keeps_idle(0x300000, false));
  EXPECT_FALSE(bus.keeps_idle(0x300000, true));
  for (int again = 0; again < 2; ++again) {  // looked up, then from the recent addresses
    EXPECT_TRUE(bus.keeps_idle(Holding::kHold, true));
    EXPECT_FALSE(bus.keeps_idle(Holding::kHold + 2, true));
  }
}

// Events a pass holds off are none the loop waits for; only those every
// pass holds off are accounted for when passes are skipped.
TEST(Bus, AJudgedPassLeavesTheEventsItHoldsOffOut) {
  Holding holding(500);
  Keeping kept(kNever);
  Bus bus;
  bus.map(0x300000, 2, kept);
  bus.map(Holding::kHold, 4, holding);
  EXPECT_EQ(bus.next_event(), 500u);
  EXPECT_EQ(bus.next_unheld_event(), kNever);
  EXPECT_FALSE(bus.pending_after(0)) << "the held model's event may yet be held off";
  kept.set_next(300);
  EXPECT_TRUE(bus.pending_after(0));
  EXPECT_EQ(bus.next_unheld_event(), 300u);
  kept.set_next(kNever);

  const std::vector<PassAccess> read{{0x300000, 0, 2, false, 0}};
  const std::vector<PassAccess> every{{0x300000, 0, 2, false, 10}, {Holding::kHold, 1, 4, true, 20}};
  const std::vector<PassAccess> renewed{{Holding::kHold, 7, 4, true, 20}};
  const Bus::PassVerdict none = bus.judge_pass(read, 100);
  EXPECT_FALSE(bus.holds(none, holding));
  EXPECT_EQ(bus.next_event(none), 500u);
  EXPECT_EQ(bus.renewal_due(none), kNever);

  const Bus::PassVerdict held = bus.judge_pass(every, 100);
  EXPECT_TRUE(bus.holds(held, holding));
  EXPECT_FALSE(bus.holds(held, kept));
  EXPECT_EQ(bus.next_event(held), kNever);
  EXPECT_EQ(bus.renewal_due(held), kNever);
  bus.account_for_passes(held, 7, every);
  EXPECT_EQ(holding.accounted, 7u);
  EXPECT_EQ(holding.last_time, 20u);

  const Bus::PassVerdict once = bus.judge_pass(renewed, 100);
  EXPECT_TRUE(bus.holds(once, holding));
  EXPECT_EQ(bus.next_event(once), kNever);
  EXPECT_EQ(bus.renewal_due(once), 500u);
  bus.account_for_passes(once, 3, renewed);
  EXPECT_EQ(holding.accounted, 7u) << "a pass that holds off only where it runs stands for no skipped pass";
}

}  // namespace
}  // namespace mpc555

// The poll detector on its own: passes of every length up to the longest
// it holds repeat, a longer one never does, and a pass that changes breaks
// the repetition until it repeats again.
#include <gtest/gtest.h>

#include <cstdint>

#include "cpu/poll_detector.hpp"

namespace mpc555 {
namespace {

constexpr std::uint32_t kStatus = 0x30500C;
constexpr std::uint32_t kSwsr = 0x2FC00E;

// One pass: the anchor read, then `accesses` - 1 SWSR writes; returns whether the
// anchor read repeated the pass before it. `value` goes into every write.
// The anchor read always opens a pass (the caller marks each start), and
// the writes of a pass that fits never do.
bool pass(PollDetector& d, std::uint64_t& count, std::size_t accesses, std::uint32_t value = 0x556C) {
  using Step = PollDetector::Step;
  const Step step = d.begin(PollDetector::Access{0x1000, kStatus, 0, 2, false}, count, true);
  EXPECT_NE(step, Step::Within);
  d.end(0x0100);
  for (std::size_t i = 1; i < accesses; ++i) {
    const Step within = d.begin(PollDetector::Access{0x1004, kSwsr, 0, 2, true}, count + i, true);
    if (accesses <= PollDetector::kMaxAccesses) {
      EXPECT_EQ(within, Step::Within);
    }
    d.end(value);
  }
  count += accesses + 3;
  return step == Step::Repeated;
}

class PollDetectorLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PollDetectorLength, RepeatsOnlyWhenThePassFits) {
  const std::size_t accesses = GetParam();
  PollDetector d;
  std::uint64_t count = 0;
  EXPECT_FALSE(pass(d, count, accesses));
  EXPECT_FALSE(pass(d, count, accesses));  // closes the first pass
  const bool fits = accesses <= PollDetector::kMaxAccesses;
  EXPECT_EQ(pass(d, count, accesses), fits);  // closes the second, same as the first
  EXPECT_EQ(pass(d, count, accesses), fits);
  if (fits) {
    EXPECT_EQ(d.pass().size(), accesses);
    EXPECT_EQ(d.pass_instructions(), accesses + 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PollDetectorLength,
                         ::testing::Values(1, 2, 3, PollDetector::kMaxAccesses - 1, PollDetector::kMaxAccesses,
                                           PollDetector::kMaxAccesses + 1, 2 * PollDetector::kMaxAccesses));

TEST(PollDetector, AChangedValueBreaksTheRepetitionAndANewOneStarts) {
  PollDetector d;
  std::uint64_t count = 0;
  pass(d, count, 3);
  pass(d, count, 3);
  ASSERT_TRUE(pass(d, count, 3));
  const std::uint64_t generation = d.pass_generation();
  ASSERT_TRUE(pass(d, count, 3));
  EXPECT_EQ(d.pass_generation(), generation);  // same accesses, same values
  pass(d, count, 3, 0xAA39);                   // differs from the pass before it
  EXPECT_FALSE(pass(d, count, 3, 0xAA39));
  EXPECT_NE(d.pass_generation(), generation);
  EXPECT_TRUE(pass(d, count, 3, 0xAA39));
  EXPECT_EQ(d.pass()[1].value, 0xAA39u);
}

}  // namespace
}  // namespace mpc555

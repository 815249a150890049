// Smoke versions of the bench campaigns on the real images: a few hundred
// console cases, a short watchdog run, a few thousand loader mutants; and
// proof that a planted fault is caught by each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "console_campaign.hpp"
#include "footprint.hpp"
#include "loader_mutation.hpp"
#include "planted.hpp"
#include "watchdog_campaign.hpp"

namespace mpc555::bench {
namespace {

const std::string kRam = std::string(MPC555_IMAGE_DIR) + "/hello-ram.elf";
const std::string kFlash = std::string(MPC555_IMAGE_DIR) + "/hello-flash.elf";

class Campaigns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRam) || !std::filesystem::exists(kFlash)) GTEST_SKIP() << "images not built";
  }
  static std::shared_ptr<const Image> ram() { return std::make_shared<const Image>(Image::load(kRam)); }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST_F(Campaigns, ConsoleCasesOfEveryKindPass) {
  const CampaignResult r = run_console_campaign(kRam, 400, 2, 555, {});
  EXPECT_EQ(r.cases, 400u);
  EXPECT_EQ(r.violations, 0u) << joined(r.first_violations);
  EXPECT_EQ(r.per_kind.size(), 6u);
}

TEST_F(Campaigns, GetnWithEveryCountAbove127StaysInsideInbuf) {
  ConsoleRig rig(ram());
  for (unsigned num : {126u, 127u, 128u, 200u, 255u}) {
    ConsoleCase c;
    c.kind = CaseKind::Getn;
    c.num = num;
    c.rx.assign(num + 2, 0xA5);
    const CaseOutcome out = rig.run(c);
    EXPECT_TRUE(out.ok()) << "num " << num << ": " << joined(out.violations);
  }
}

TEST_F(Campaigns, AWritePastInbufIsCaught) {
  ConsoleRig rig(ram());
  plant_write_past_inbuf(rig.machine());
  rig.retake_snapshot();
  ConsoleCase c;
  c.kind = CaseKind::Getn;
  c.num = 3;
  c.rx = {'a', 'b', 'c'};
  const CaseOutcome out = rig.run(c);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.violations.front().find("just past serial::inbuf"), std::string::npos) << out.violations.front();
}

TEST_F(Campaigns, AFailingCaseLeavesAReproducerThatReplays) {
  // A case whose line never ends: the editor waits for input that never comes.
  ConsoleRig rig(ram());
  ConsoleCase c;
  c.kind = CaseKind::EditLine;
  c.echo = 1;
  c.rx = {'a', 'b'};
  const CaseOutcome out = rig.run(c);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.violations.front().find("did not return"), std::string::npos) << out.violations.front();
  EXPECT_FALSE(rig.run(parse_case(serialize(c))).ok());
}

TEST_F(Campaigns, ShortestWatchdogTimeoutHoldsWhileIdleAndGreeting) {
  const auto image = ram();
  const ShortestCount shortest = shortest_count(image, 2);
  ASSERT_TRUE(shortest.boots);
  EXPECT_GT(shortest.count, shortest.boot_cycles);  // both delay loops fit in
  const auto count = &shortest.count;
  for (bool skip : {true, false}) {
    const WatchdogResult w = run_watchdog_campaign(image, *count, 0.1, skip ? 20 : 5, skip);
    EXPECT_EQ(w.timeouts, 0u) << "skip " << skip << ": " << joined(w.failures);
    EXPECT_EQ(w.greetings, skip ? 20u : 5u);
    EXPECT_GE(w.idle_seconds, 0.1);
  }
  // One clock less is too short: the count really is the shortest.
  if (*count > 1) {
    EXPECT_GT(run_watchdog_campaign(image, *count - 1, 0.01, 0).timeouts, 0u);
  }
}

TEST_F(Campaigns, AMissingWatchdogServiceIsCaught) {
  const WatchdogResult w = run_watchdog_campaign(ram(), 0xFFFF, 1.0, 10, true, true);
  EXPECT_GT(w.timeouts, 0u);
}

TEST_F(Campaigns, MutatedElfFilesAreAcceptedOrRefusedInOneLine) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& path : {kRam, kFlash}) {
    std::ifstream f(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  const MutationResult r = mutate_loader(seeds, 3000, 99);
  EXPECT_EQ(r.execs, 3000u);
  EXPECT_TRUE(r.findings.empty()) << joined(r.findings);
  EXPECT_GT(r.refused, 0u);
  EXPECT_GT(r.accepted, 0u);
}

TEST_F(Campaigns, TheEmulatorRefusesOrRunsMutatedImagesToADocumentedEnd) {
  if (!std::filesystem::exists(MPC555_EMU)) GTEST_SKIP() << "mpc555-emu not built";
  std::vector<std::vector<std::uint8_t>> seeds;
  std::ifstream f(kRam, std::ios::binary);
  seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  const auto work = std::filesystem::temp_directory_path() / ("mpc555-mutants-" + std::to_string(getpid()));
  const EmulatorRuns r = run_mutants(MPC555_EMU, seeds, 25, 7, work, {});
  std::filesystem::remove_all(work);
  EXPECT_EQ(r.runs, 25u);
  EXPECT_TRUE(r.findings.empty()) << joined(r.findings);
}

TEST_F(Campaigns, FootprintCountsTheStartUpAsCodeAndTheVectorSlotApart) {
  const Footprint ram_fp = measure_footprint(kRam);
  const Footprint flash_fp = measure_footprint(kFlash);
  EXPECT_TRUE(ram_fp.missing.empty()) << joined(ram_fp.missing);
  EXPECT_TRUE(flash_fp.missing.empty()) << joined(flash_fp.missing);
  EXPECT_EQ(ram_fp.vectors, 0u);
  EXPECT_EQ(flash_fp.vectors, 4u);  // the branch in the reset slot
  EXPECT_GT(flash_fp.code, 0u);
}

}  // namespace
}  // namespace mpc555::bench

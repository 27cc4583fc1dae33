// The engine's main job end to end on a 64 MiB image: the real worker program backs both versions up against the
// cloud stand-in, and both come back byte for byte, from the stand-in and from the repository folder.
#include <tolvdedup-engine/testing/round_trip.h>

#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine::testing {
namespace {

std::vector<RoundTrip::Step> roundTrip(bool uploads, bool restoreInOwnProcess = false) {
  // The launch polls the worker's status at production's pace; here it notices the start within 20 ms.
  tolvkit::testing::ShortSleepTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::TempDir folder;
  RoundTrip trip({64u << 20, 7, uploads, folder.path(), "", restoreInOwnProcess});
  std::vector<RoundTrip::Step> steps;
  EXPECT_TRUE(trip.run([&](const RoundTrip::Step& step) { steps.push_back(step); }));
  for (const RoundTrip::Step& step : steps) EXPECT_TRUE(step.ok) << RoundTrip::describe(step);
  return steps;
}

// The second version sends about its 2 % of changed blocks, not the image again.
TEST(RoundTripTest, BothVersionsRestoreFromTheStandin) {
  const std::vector<RoundTrip::Step> steps = roundTrip(true);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_GT(steps[0].uploadedBytes, 16u << 20);
  EXPECT_LT(steps[1].uploadedBytes, steps[0].uploadedBytes / 4);
  EXPECT_GT(steps[0].workerPeakRss, 0u);
}

// Without uploads the buckets stay in the repository and nothing reaches the object store.
TEST(RoundTripTest, BothVersionsRestoreFromTheRepositoryFolderWithUploadsOff) {
  const std::vector<RoundTrip::Step> steps = roundTrip(false);
  ASSERT_EQ(steps.size(), 4u);
  for (const RoundTrip::Step& step : steps) EXPECT_EQ(step.uploadedBytes, 0u) << step.name;
  EXPECT_GT(steps[0].repositoryBytes, 16u << 20);
  EXPECT_LT(steps[1].repositoryBytes - steps[0].repositoryBytes, steps[0].repositoryBytes / 4);
}

// A restore in a process of its own comes back byte for byte on both paths, with that process's peak and CPU.
TEST(RoundTripTest, RestoresInAProcessOfTheirOwnComeBackOnBothPaths) {
  for (const bool uploads : {true, false}) {
    SCOPED_TRACE(uploads ? "from the stand-in" : "from the repository folder");
    const std::vector<RoundTrip::Step> steps = roundTrip(uploads, true);
    ASSERT_EQ(steps.size(), 4u);
    for (size_t i = 2; i < steps.size(); ++i) {
      EXPECT_GT(steps[i].peakRss, 0u) << steps[i].name;
      EXPECT_GT(steps[i].cpuSeconds, 0.0) << steps[i].name;
    }
  }
}

}  // namespace
}  // namespace DedupEngine::testing

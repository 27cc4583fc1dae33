// Crash consistency through the real worker program: versions of a 16 MiB image backed up through the client API,
// the worker or the client killed with SIGKILL at a dozen points picked from the worker's log lines and the
// stand-in's held replies, uploads on and off. Each kill must leave every committed version restorable byte for
// byte, the killed version absent or whole, the next backup working, nothing left behind, and the repository no
// bigger than its committed versions need.
#include <tolvdedup-engine/testing/kill_matrix.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine::testing {
namespace {

// One lane per case: the lanes share nothing but the stand-in, so the two run side by side as CTest entries.
class KillMatrixTest : public ::testing::TestWithParam<bool> {};

TEST_P(KillMatrixTest, EveryKillLeavesTheCommittedVersionsAndTheNextBackupWhole) {
  const bool uploads = GetParam();
  std::vector<KillMatrix::Point> lane = KillMatrix::suitePoints();
  lane.erase(std::remove_if(lane.begin(), lane.end(), [&](const KillMatrix::Point& p) { return p.uploads != uploads; }),
             lane.end());
  ASSERT_FALSE(lane.empty());
  tolvkit::testing::TempDir folder;
  KillMatrix matrix({16u << 20, 11, folder.path()});
  int points = 0;
  int growths = 0;
  matrix.run(
      lane,
      [&](const KillMatrix::Outcome& outcome) {
        ++points;
        std::printf("%-70s %-8s %5.1f s %s\n", outcome.point.c_str(), outcome.killed.c_str(), outcome.seconds,
                    outcome.detail.c_str());
        std::fflush(stdout);
        SCOPED_TRACE(outcome.point);
        EXPECT_TRUE(outcome.ok()) << outcome.detail;
        EXPECT_TRUE(outcome.nextBackupOk);
        EXPECT_TRUE(outcome.restoresOk);
        EXPECT_TRUE(outcome.leftoversOk);
        if (outcome.point.rfind("clean version", 0) != 0) {
          EXPECT_TRUE(outcome.reached);
          EXPECT_TRUE(outcome.killed.rfind("absent", 0) == 0 || outcome.killed == "whole") << outcome.killed;
        }
      },
      [&](const KillMatrix::Growth& growth) {
        ++growths;
        std::printf(
            "growth, uploads %s: clean %llu, per version %llu (odd) %llu (even), %d committed after, %d kills "
            "(%d temporary images kept), final %llu, expected %llu, excess %lld bytes\n",
            growth.uploads ? "on" : "off", static_cast<unsigned long long>(growth.cleanBytes),
            static_cast<unsigned long long>(growth.oddVersionBytes),
            static_cast<unsigned long long>(growth.evenVersionBytes), growth.committedAfter, growth.kills,
            growth.temporaryImagesKept, static_cast<unsigned long long>(growth.finalBytes),
            static_cast<unsigned long long>(growth.expectedBytes), static_cast<long long>(growth.excessBytes));
        SCOPED_TRACE(growth.uploads ? "uploads on" : "uploads off");
        EXPECT_EQ(growth.uploads, uploads);
        EXPECT_GT(growth.perVersionBytes, 0u);
        EXPECT_EQ(growth.restores, "");
        EXPECT_TRUE(growth.ok) << "excess " << growth.excessBytes << " bytes over " << growth.committedAfter
                               << " committed versions and " << growth.kills << " kills";
      });
  // The lane's kills and its four clean versions.
  EXPECT_EQ(points, static_cast<int>(lane.size()) + 4);
  EXPECT_EQ(growths, 1);
}

INSTANTIATE_TEST_SUITE_P(Lanes, KillMatrixTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UploadsOn" : "UploadsOff";
                         });

}  // namespace
}  // namespace DedupEngine::testing

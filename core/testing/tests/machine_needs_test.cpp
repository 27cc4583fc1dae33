#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::kSkipExitCode;
using tolvkit::testing::Need;

// Run only by the test below, which asks for them by name.
TEST(SkipRecordProbe, DISABLED_Skips) { TOLVKIT_SKIP_FOR("made-up", "asked\tto skip\nhere"); }
TEST(SkipRecordProbe, DISABLED_Passes) { SUCCEED(); }
TEST(SkipRecordProbe, DISABLED_Fails) { ADD_FAILURE() << "asked to fail"; }

// This program again, running the probes `filter` names with KORVI_TEST_SKIP_LOG at `log`; its exit status.
int runProbes(const std::string& filter, const std::string& log) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("KORVI_TEST_SKIP_LOG", log.c_str(), 1);
    const std::string filterArg = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "core_testing_test", "--gtest_also_run_disabled_tests", filterArg.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program whose tests pass but for a skip says so by its exit status and keeps the skip's need and reason as one
// line; a failure beside a skip is a failure, and a program without skips passes as before.
TEST(SkipRecordTest, TheExitStatusAndTheLogTellSkipsApart) {
  const tolvkit::testing::TempDir dir;
  const std::string log = dir.file("skips.txt");
  struct Case {
    std::string filter;
    int status;
    std::string logged;
  };
  const std::string skipLine =
      "core_testing_test\tSkipRecordProbe.DISABLED_Skips\tmade-up\tneeds made-up: asked to skip here\n";
  for (const Case& c : {Case{"SkipRecordProbe.DISABLED_Skips:SkipRecordProbe.DISABLED_Passes", kSkipExitCode, skipLine},
                        Case{"SkipRecordProbe.DISABLED_Skips:SkipRecordProbe.DISABLED_Fails", 1, skipLine},
                        Case{"SkipRecordProbe.DISABLED_Passes", 0, ""}}) {
    ::unlink(log.c_str());
    EXPECT_EQ(runProbes(c.filter, log), c.status) << c.filter;
    EXPECT_EQ(::access(log.c_str(), F_OK) == 0 ? tolvkit::testing::readFile(log) : "", c.logged) << c.filter;
  }
}

// A skip names the first need the machine lacks, in the form the run's list reads.
TEST(MachineNeedsTest, TheFirstUnmetNeedIsNamed) {
  EXPECT_EQ(tolvkit::testing::skipText("fuse", "no /dev/fuse"), "needs fuse: no /dev/fuse");
  std::string expected;
  for (Need need : {Need::kRoot, Need::kNatsServer}) {
    if (expected.empty() && !tolvkit::testing::missing(need).empty()) {
      expected = tolvkit::testing::skipText(tolvkit::testing::nameOf(need), tolvkit::testing::missing(need));
    }
  }
  EXPECT_EQ(tolvkit::testing::unmetNeeds({Need::kRoot, Need::kNatsServer}), expected);
  EXPECT_EQ(tolvkit::testing::missing(Need::kRoot).empty(), ::geteuid() == 0);
}

}  // namespace

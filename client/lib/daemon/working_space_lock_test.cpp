// The working space's lock where another user may put names: what root judges is what it locks and writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <korvi-daemon/daemon/working_space_lock.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/holders_at_once.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using KorviDaemon::WorkingSpaceLock;
using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// Puts `hook` in place for the scope.
class JudgedHook {
 public:
  explicit JudgedHook(std::function<void()> hook) { WorkingSpaceLock::setJudgedHookForTesting(std::move(hook)); }
  ~JudgedHook() { WorkingSpaceLock::setJudgedHookForTesting(nullptr); }
  JudgedHook(const JudgedHook&) = delete;
  JudgedHook& operator=(const JudgedHook&) = delete;
};

// Another user who may add names to the working space renames a link to a root-only file over "daemon.lock"
// right after the daemon judged the file at that name: the daemon still takes the lock on a file of its own at
// the name, with its pid in it, and the link's target is neither truncated nor written.
TEST(WorkingSpaceLockTest, ALinkSwappedInOverTheLockFileAsItIsTakenIsNeverFollowed) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the link is another user's
  struct Case {
    const char* what;
    const char* before;  // the lock file's content before, or nullptr when there is none
    mode_t mode;
  };
  const Case cases[] = {
      {"no lock file yet", nullptr, 0},
      {"the lock file of an earlier daemon", "1\n", 0600},
      {"a lock file an older release left open to others", "1\n", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string secretFolder = root.file("private");
    ASSERT_EQ(::mkdir(secretFolder.c_str(), 0700), 0);
    const std::string secret = secretFolder + "/secret";
    const std::string secretText = "root's secret\n";
    writeFile(secret, secretText);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string workingSpace = root.file("ws");
    ASSERT_EQ(::mkdir(workingSpace.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(workingSpace.c_str(), 0777), 0);
    const std::string lockFile = workingSpace + "/" + WorkingSpaceLock::kFileName;
    if (c.before != nullptr) {
      writeFile(lockFile, c.before);
      ASSERT_EQ(::chmod(lockFile.c_str(), c.mode), 0);
    }

    int swaps = 0;
    int swapped = -1;
    const JudgedHook hook([&] {
      if (swaps++ > 0) return;
      swapped = tolvkit::testing::runAsNobody([&] {
        const std::string planted = workingSpace + "/planted";
        return ::symlink(secret.c_str(), planted.c_str()) == 0 && ::rename(planted.c_str(), lockFile.c_str()) == 0 ? 0
                                                                                                                   : 1;
      });
    });
    std::string problem;
    const std::unique_ptr<WorkingSpaceLock> lock = WorkingSpaceLock::take(workingSpace, problem);
    EXPECT_EQ(swapped, 0) << "the other user did not put the link in";

    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(readFile(secret), secretText);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_NE(lock, nullptr) << problem;
    ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(lockFile), std::to_string(::getpid()) + "\n");
    // The file at the name is the one locked.
    std::string second;
    EXPECT_EQ(WorkingSpaceLock::take(workingSpace, second), nullptr);
    EXPECT_NE(second.find("another daemon (pid " + std::to_string(::getpid()) + ")"), std::string::npos) << second;
  }
}

// Daemons started at once on a lock file an older release left open to others serve one at a time, whether a
// stranger holds the old file or not: each either serves or is told another one does, and no new file is left
// beside the lock file.
TEST(WorkingSpaceLockTest, DaemonsStartedAtOnceOnALooseLockFileServeOneAtATime) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the holder is another user
  for (const bool strangerHolds : {false, true}) {
    SCOPED_TRACE(strangerHolds ? "a stranger holds the old lock file" : "no one holds the old lock file");
    tolvkit::testing::TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string workingSpace = root.file("ws");
    ASSERT_EQ(::mkdir(workingSpace.c_str(), 0755), 0);
    const std::string lockFile = workingSpace + "/" + WorkingSpaceLock::kFileName;
    writeFile(lockFile, "1\n");
    ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
    std::unique_ptr<tolvkit::testing::NobodyHolder> holder;
    if (strangerHolds) {
      holder = std::make_unique<tolvkit::testing::NobodyHolder>(std::vector<std::string>{lockFile},
                                                                std::vector<std::string>{lockFile});
    }
    const std::string journal = root.file("journal");
    constexpr int kDaemons = 6;
    constexpr int kServed = 0;
    constexpr int kToldAnotherServes = 4;
    const std::vector<int> statuses =
        tolvkit::testing::holdAtOnce(kDaemons, journal, [&](const std::function<bool()>& hold) {
          std::string problem;
          const std::unique_ptr<WorkingSpaceLock> lock = WorkingSpaceLock::take(workingSpace, problem);
          if (lock == nullptr) return problem.find("another daemon") != std::string::npos ? kToldAnotherServes : 1;
          return hold() ? kServed : 3;
        });
    int served = 0;
    for (const int status : statuses) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_TRUE(WEXITSTATUS(status) == kServed || WEXITSTATUS(status) == kToldAnotherServes) << WEXITSTATUS(status);
      if (WEXITSTATUS(status) == kServed) ++served;
    }
    EXPECT_GE(served, 1);
    // Each daemon that served stopped before the next began.
    int held = 0;
    EXPECT_EQ(tolvkit::testing::heldOneAtATime(journal, held), "") << "two daemons served at once";
    EXPECT_EQ(held, served);
    struct stat st {};
    ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(workingSpace)) {
      if (entry.path().filename().string() != WorkingSpaceLock::kFileName) leftovers.push_back(entry.path());
    }
    EXPECT_EQ(leftovers, std::vector<std::string>{});
  }
}

}  // namespace

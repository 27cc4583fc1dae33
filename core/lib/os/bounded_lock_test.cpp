#include <tolvkit/os/bounded_lock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
using tolvkit::ScopedFlock;

namespace {

class BoundedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path()) << "lock"; }
  std::string path() const { return dir_.file("repo_lock"); }

  tolvkit::testing::TempDir dir_;
};

// A lock another user holds is waited for in 100 ms pauses, each a new try on what the name leads to; past the
// bound the error names the holder. A holder that lets go in time, or a name given to a new file meanwhile, ends
// the wait.
TEST_F(BoundedLockTest, ABoundedWaitEndsWhenTheLockIsFreeOrFailsNamingTheHolder) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the holder is another user
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  enum class Then { kLetGo, kRenew, kHold };
  const struct {
    Then then;
    size_t afterPauses;
    size_t wantPauses;
  } rows[] = {{Then::kLetGo, 0, 0}, {Then::kLetGo, 3, 3}, {Then::kRenew, 2, 2}, {Then::kHold, 0, 10}};
  for (const auto& row : rows) {
    tolvkit::testing::RecordingTimeSource clock;
    tolvkit::testing::ScopedTimeSource installed(clock);
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);  // a renewed file is the owner's alone
    auto holder = std::make_unique<tolvkit::testing::NobodyHolder>(std::vector<std::string>{path()},
                                                                   std::vector<std::string>{path()});
    const int holderPid = holder->pid();
    const auto act = [&] {
      if (row.then == Then::kLetGo) holder.reset();
      if (row.then == Then::kRenew) tolvkit::renewFile(path());
    };
    if (row.afterPauses == 0) act();
    size_t pauses = 0;
    clock.setSleepHook([&](uint64_t) {
      if (++pauses == row.afterPauses) act();
    });
    const auto bound = std::chrono::milliseconds(1000);
    if (row.then == Then::kHold) {
      const std::string command = tolvkit::testing::readFile("/proc/" + std::to_string(holderPid) + "/comm");
      try {
        tolvkit::os::lockWithin(path(), LOCK_EX, bound);
        ADD_FAILURE() << "locked while held";
      } catch (const ex::Locked& e) {
        EXPECT_NE(
            std::string(e.what()).find("[" + path() + "] stays locked by process [" + std::to_string(holderPid) +
                                       "] (" + command.substr(0, command.size() - 1) + ") for more than [1000] ms"),
            std::string::npos)
            << e.what();
      }
    } else {
      const auto lock = tolvkit::os::lockWithin(path(), LOCK_EX, bound);
      // The lock taken is the one of the file the name leads to now.
      struct stat held {};
      struct stat named {};
      ASSERT_EQ(::fstat(lock->getFd(), &held), 0);
      ASSERT_EQ(::stat(path().c_str(), &named), 0);
      EXPECT_EQ(held.st_ino, named.st_ino);
      EXPECT_THROW(ScopedFlock(path(), LOCK_EX | LOCK_NB, false), ex::Locked);
    }
    EXPECT_EQ(clock.sleptMillis(), std::vector<uint64_t>(row.wantPauses, 100)) << static_cast<int>(row.then);
    clock.setSleepHook({});
  }
}

}  // namespace

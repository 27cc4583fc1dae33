/*
 * Checks the flock wrappers with separate opens of one file, which flock treats as separate
 * holders even within one process. The tests cover exclusion, sharing, release at destruction and
 * across exec, refused operations and adopted descriptors. Attempts that are meant to conflict use
 * LOCK_NB, so they raise Locked at once instead of blocking the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fstream>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
using tolvkit::ScopedFd;
using tolvkit::ScopedFdFlock;
using tolvkit::ScopedFlock;

namespace {

class ScopedFlockTest : public ::testing::Test {
 protected:
  // ScopedFlock opens its path without O_CREAT, so the file has to exist first.
  void SetUp() override { std::ofstream(path()) << "lock"; }
  std::string path() const { return dir_.file("repo_lock"); }

  tolvkit::testing::TempDir dir_;
};

TEST_F(ScopedFlockTest, ExclusiveLockKeepsOtherDescriptionsOut) {
  {
    ScopedFlock held(path(), LOCK_EX, false);
    try {
      ScopedFlock second(path(), LOCK_EX | LOCK_NB, false);
      ADD_FAILURE() << "second lock taken";
    } catch (const ex::Locked& e) {
      EXPECT_NE(std::string(e.what()).find("Error:locking file [" + path() + "] failed"), std::string::npos);
    }
    ScopedFd other(path(), O_RDONLY);
    // An exclusive lock refuses shared requests too. The descriptor is read-only, which flock
    // accepts for either kind of lock.
    EXPECT_THROW(ScopedFdFlock(other, LOCK_SH | LOCK_NB, true), ex::Locked);
    // The holder's descriptor is usable while locked.
    char buf[4];
    EXPECT_EQ(held.pread(buf, 4, 0), 4u);
  }
  // Released at destruction.
  ScopedFlock again(path(), LOCK_EX | LOCK_NB, false);
}

TEST_F(ScopedFlockTest, SharedLocksCoexistAndExcludeWriters) {
  ScopedFd a(path(), O_RDONLY);
  ScopedFd b(path(), O_RDONLY);
  {
    ScopedFdFlock first(a, LOCK_SH, false);
    ScopedFdFlock second(b, LOCK_SH | LOCK_NB, false);
    EXPECT_THROW(ScopedFlock(path(), LOCK_EX | LOCK_NB, false), ex::Locked);
  }
  // Descriptors a and b are still open here, so this succeeds only because the lock destructors
  // unlock explicitly.
  ScopedFlock writer(path(), LOCK_EX | LOCK_NB, false);
}

// A holder that starts another program in its place (exec) lets the lock go with its own life: the program does
// not inherit the lock's descriptor.
TEST_F(ScopedFlockTest, AProgramStartedByTheHolderDoesNotKeepTheLock) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A successful exec runs no destructors, so the lock can go only when the kernel closes the
    // descriptor through O_CLOEXEC.
    ScopedFlock held(path(), LOCK_EX, false);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child is "sleep" once it has exec'd, with the lock taken before.
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  // The overload with an error code does not throw when the link cannot be read; it returns an
  // empty path, which differs from "sleep", so the loop goes on until the deadline.
  while (std::filesystem::read_symlink(exe, error).filename() != "sleep" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::filesystem::read_symlink(exe, error).filename(), "sleep");
  // The kernel names the new program a moment before it closes the descriptors marked close-on-exec.
  EXPECT_TRUE(tolvkit::testing::eventually(
      [&] {
        try {
          // The temporary is destroyed at the end of this statement, so a successful probe gives
          // the lock back at once.
          ScopedFlock(path(), LOCK_EX | LOCK_NB, false);
          return true;
        } catch (const ex::Locked&) {
          return false;
        }
      },
      std::chrono::seconds(20)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ScopedFlockTest, BadOperationsAndMissingFiles) {
  ScopedFd fd(path(), O_RDONLY);
  // With LOCK_NB masked off, none of these equals LOCK_SH or LOCK_EX: LOCK_NB alone becomes 0, and
  // LOCK_SH | LOCK_EX has both bits set.
  for (int op : {LOCK_UN, LOCK_NB, LOCK_SH | LOCK_EX, 0, 64}) {
    try {
      ScopedFdFlock lock(fd, op, false);
      ADD_FAILURE() << op;
    } catch (const ex::InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find("bad flock operation [" + std::to_string(op) + "]"), std::string::npos);
    }
  }
  EXPECT_THROW(ScopedFlock(dir_.file("missing"), LOCK_EX, false), ex::FileNotExist);
}

// A descriptor opened elsewhere is locked itself, whatever its name leads to by then; a failed lock closes it.
TEST_F(ScopedFlockTest, AnAdoptedDescriptorIsTheOneLockedAndClosedWithTheLock) {
  const int opened = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // From here the open descriptor belongs to the file now called "moved", while the old name gets
  // a new file.
  std::filesystem::rename(path(), dir_.file("moved"));
  std::ofstream(path()) << "another file at the name";
  int fd = -1;
  {
    ScopedFlock held(ScopedFd::adopt(opened, tolvkit::Path(path())), LOCK_EX | LOCK_NB, false);
    fd = held.getFd();
    // Both moves pass the same descriptor number along; nothing is duplicated.
    EXPECT_EQ(fd, opened);
    EXPECT_EQ(held.getPath().posix_str(), path());
    EXPECT_THROW(ScopedFlock(dir_.file("moved"), LOCK_EX | LOCK_NB, false), ex::Locked);
    // Succeeds while held is locked, because the name now leads to a different file.
    ScopedFlock name(path(), LOCK_EX | LOCK_NB, false);
  }
  // fcntl fails on a number that is no longer open, which shows that held closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor outlived its lock";

  ScopedFlock holder(path(), LOCK_EX, false);
  // A separate open of the file that holder has locked, so the attempt below conflicts.
  const int second = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(second, 0);
  EXPECT_THROW(ScopedFlock(ScopedFd::adopt(second, tolvkit::Path(path())), LOCK_EX | LOCK_NB, false), ex::Locked);
  EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "the descriptor outlived the failed lock";
  EXPECT_THROW(ScopedFd::adopt(-1, tolvkit::Path(path())), ex::InvalidArgument);
}

}  // namespace

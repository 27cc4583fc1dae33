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
  ScopedFlock writer(path(), LOCK_EX | LOCK_NB, false);
}

// A holder that starts another program in its place (exec) lets the lock go with its own life: the program does
// not inherit the lock's descriptor.
TEST_F(ScopedFlockTest, AProgramStartedByTheHolderDoesNotKeepTheLock) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ScopedFlock held(path(), LOCK_EX, false);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child is "sleep" once it has exec'd, with the lock taken before.
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  while (std::filesystem::read_symlink(exe, error).filename() != "sleep" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::filesystem::read_symlink(exe, error).filename(), "sleep");
  // The kernel names the new program a moment before it closes the descriptors marked close-on-exec.
  EXPECT_TRUE(tolvkit::testing::eventually(
      [&] {
        try {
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

}  // namespace

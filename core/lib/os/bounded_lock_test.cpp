#include <tolvkit/os/bounded_lock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
using tolvkit::ScopedFlock;

namespace {

// `take` waits for the lock of `path` that the process `holderPid` keeps, past a bound of 1000 ms, and fails naming it.
void expectHeldPastTheBound(const std::string& path, int holderPid, const std::function<void()>& take) {
  const std::string command = tolvkit::testing::readFile("/proc/" + std::to_string(holderPid) + "/comm");
  try {
    take();
    ADD_FAILURE() << "locked while held";
  } catch (const ex::Locked& e) {
    EXPECT_NE(std::string(e.what()).find("[" + path + "] stays locked by process [" + std::to_string(holderPid) +
                                         "] (" + command.substr(0, command.size() - 1) + ") for more than [1000] ms"),
              std::string::npos)
        << e.what();
  }
}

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
      expectHeldPastTheBound(path(), holderPid, [&] { tolvkit::os::lockWithin(path(), LOCK_EX, bound); });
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

// The lock of a file already open is waited for as the named one is, on that file alone: a holder who lets go in time
// ends the wait, a new file at the name changes nothing of what is locked, and past the bound the error names the
// holder.
TEST_F(BoundedLockTest, AnOpenFilesLockIsWaitedForOnThatFileAndFailsNamingTheHolder) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the holder is another user
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const struct {
    bool letGo;
    size_t afterPauses;
    size_t wantPauses;
  } rows[] = {{true, 0, 0}, {true, 3, 3}, {false, 0, 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.afterPauses) + (row.letGo ? " let go" : " held"));
    tolvkit::testing::RecordingTimeSource clock;
    tolvkit::testing::ScopedTimeSource installed(clock);
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    auto holder = std::make_unique<tolvkit::testing::NobodyHolder>(std::vector<std::string>{path()},
                                                                   std::vector<std::string>{path()});
    const int holderPid = holder->pid();
    tolvkit::ScopedFd file(tolvkit::Path(path()), O_RDWR | O_CLOEXEC);
    struct stat opened {};
    ASSERT_EQ(::fstat(file.getFd(), &opened), 0);
    if (row.letGo && row.afterPauses == 0) holder.reset();
    size_t pauses = 0;
    clock.setSleepHook([&](uint64_t) {
      ++pauses;
      // The name goes to a new file at the first pause: the open one is still the one waited for.
      if (pauses == 1) tolvkit::renewFile(path());
      if (row.letGo && pauses == row.afterPauses) holder.reset();
    });
    const auto bound = std::chrono::milliseconds(1000);
    if (!row.letGo) {
      expectHeldPastTheBound(path(), holderPid, [&] { tolvkit::os::lockWithin(std::move(file), LOCK_EX, bound); });
    } else {
      const auto lock = tolvkit::os::lockWithin(std::move(file), LOCK_EX, bound);
      struct stat held {};
      ASSERT_EQ(::fstat(lock->getFd(), &held), 0);
      EXPECT_EQ(held.st_ino, opened.st_ino);
      EXPECT_EQ(lock->getPath().posix_str(), path());
      // Held on that file: another open description of it waits.
      const int again = ::open(("/proc/self/fd/" + std::to_string(lock->getFd())).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(again, 0);
      EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
      ::close(again);
    }
    EXPECT_EQ(clock.sleptMillis(), std::vector<uint64_t>(row.wantPauses, 100));
    clock.setSleepHook({});
  }
}

// Someone who gives the name to a new file at each open of it, after the opener found the old file and before it
// looks at the name again: a permission event holds every open in the folder until the name was moved. The new
// files are made in `side`, a folder beside it.
class NameMover {
 public:
  NameMover(const std::string& folder, const std::string& name, const std::string& side)
      : name_(folder + "/" + name), side_(side) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fan_ < 0 || ::pipe(stop_) != 0 ||
        ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      throw std::runtime_error("cannot watch the opens in " + folder);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~NameMover() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(fan_);
  }
  NameMover(const NameMover&) = delete;
  NameMover& operator=(const NameMover&) = delete;

  // From now on opens go through with the name left as it is.
  void stopMoving() { moving_ = false; }

 private:
  void run() {
    char events[4096];
    for (int moved = 0;;) {
      pollfd fds[] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const ssize_t got = ::read(fan_, events, sizeof(events));
      if (got <= 0) return;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (moving_) {
          const std::string fresh = side_ + "/lock" + std::to_string(++moved);
          std::ofstream(fresh) << "lock";
          std::rename(fresh.c_str(), name_.c_str());
        }
        const fanotify_response allow{event->fd, FAN_ALLOW};
        if (::write(fan_, &allow, sizeof(allow)) != sizeof(allow)) ADD_FAILURE() << "an open left waiting";
        ::close(event->fd);
      }
    }
  }

  const std::string name_;
  const std::string side_;
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> moving_{true};
  std::thread thread_;
};

// Waits for `attempt` a generous while; when it does not end by itself, `release` ends what holds it and the test
// fails.
template <class Result>
void expectEndsByItself(std::future<Result>& attempt, const std::function<void()>& release) {
  if (attempt.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  ADD_FAILURE() << "the bounded wait did not end by itself";
  release();
  attempt.wait();
}

// A name moved to a new file at every try is waited for in 100 ms pauses, as a held lock is, and past the bound
// the wait ends saying so.
TEST_F(BoundedLockTest, ANameThatKeepsMovingEndsTheWaitAtTheBound) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to hold each open while the name moves
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("side")));
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  NameMover mover(dir_.path(), "repo_lock", dir_.file("side"));
  auto attempt = std::async(std::launch::async, [&]() -> std::string {
    try {
      tolvkit::os::lockWithin(path(), LOCK_EX, std::chrono::milliseconds(1000));
      return "locked";
    } catch (const ex::Locked& e) {
      return e.what();
    }
  });
  expectEndsByItself(attempt, [&] { mover.stopMoving(); });
  const std::string raised = attempt.get();
  EXPECT_NE(raised.find("[" + path() + "] keeps being replaced for more than [1000] ms"), std::string::npos) << raised;
  EXPECT_EQ(clock.sleptMillis(), std::vector<uint64_t>(10, 100));
}

// A link planted at the name leads the open to another file, whose lock guards nothing of the name's: it is not
// handed out, and the wait ends at the bound as for a name that keeps moving, the file it leads to left free.
TEST_F(BoundedLockTest, ALinkAtTheNameIsNotLockedForItsTarget) {
  const std::string target = dir_.file("elsewhere");
  std::ofstream(target) << "lock";
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  std::string raised = "locked";
  try {
    auto lock = tolvkit::os::lockWithin(path(), LOCK_EX, std::chrono::milliseconds(1000));
  } catch (const ex::Locked& e) {
    raised = e.what();
  }
  EXPECT_NE(raised.find("[" + path() + "] keeps being replaced for more than [1000] ms"), std::string::npos) << raised;
  EXPECT_EQ(clock.sleptMillis(), std::vector<uint64_t>(10, 100));
  const tolvkit::ScopedFd free(target, O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::flock(free.getFd(), LOCK_EX | LOCK_NB), 0);
}

// A fifo planted at the name and held: the bounded wait ends at its bound, naming the holder, rather than
// blocking for ever on opening the fifo to ask who holds it.
TEST_F(BoundedLockTest, AFifoAtTheNameEndsTheWaitAtTheBound) {
  const std::string fifo = dir_.file("fifo_lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A reader only: an open for reading blocks while no writer has the fifo open.
  const tolvkit::ScopedFd holder(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(::flock(holder.getFd(), LOCK_EX | LOCK_NB), 0);
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  auto attempt = std::async(std::launch::async, [&]() -> std::string {
    try {
      tolvkit::os::lockWithin(fifo, LOCK_EX, std::chrono::milliseconds(500));
      return "locked";
    } catch (const ex::Locked& e) {
      return e.what();
    }
  });
  expectEndsByItself(attempt, [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
  const std::string raised = attempt.get();
  EXPECT_NE(raised.find("[" + fifo + "] stays locked by process [" + std::to_string(::getpid()) + "]"),
            std::string::npos)
      << raised;
}

}  // namespace

// The working space's lock where another user may put names: what root judges is what it locks and writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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
#include <tolvkit/os/renewal_moments.h>
#include <tolvkit/path/path.h>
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

// Puts `moments` in place of the renewal's for the scope.
class RenewalMomentsInPlace {
 public:
  explicit RenewalMomentsInPlace(tolvkit::os::RenewalMoments& moments)
      : previous_(tolvkit::os::setRenewalMomentsForTesting(&moments)) {}
  ~RenewalMomentsInPlace() { tolvkit::os::setRenewalMomentsForTesting(previous_); }
  RenewalMomentsInPlace(const RenewalMomentsInPlace&) = delete;
  RenewalMomentsInPlace& operator=(const RenewalMomentsInPlace&) = delete;

 private:
  tolvkit::os::RenewalMoments* previous_;
};

// Runs `act` once, at the first exchange of a renewal in this process: before it or after it.
class AtTheFirstExchange : public tolvkit::os::RenewalMoments {
 public:
  AtTheFirstExchange(bool after, std::function<void()> act) : after_(after), act_(std::move(act)) {}
  void exchanging(const tolvkit::Path&) override {
    if (!after_) once();
  }
  void exchanged(const tolvkit::Path&) override {
    if (after_) once();
  }

 private:
  void once() {
    if (!acted_) act_();
    acted_ = true;
  }
  const bool after_;
  const std::function<void()> act_;
  bool acted_ = false;
};

// A daemon meets another one giving a lock file an older release left with a stale pid in it ("1") a new file:
// before the new file takes the name, it names no pid, for the system reports no daemon as the holder of the old
// file; once the new file holds the name, it names the pid of the daemon that locked it, which has written none yet.
TEST(WorkingSpaceLockTest, ADaemonMetGivingTheLockFileANewOneIsNamedOnlyAsTheSystemReportsIt) {
  struct Case {
    const char* what;
    bool afterTheExchange;
    std::string told;  // with the working space after it
  };
  const Case cases[] = {
      {"as its new file goes in", false, "another daemon takes the working space '"},
      {"once its new file holds the name", true,
       "another daemon (pid " + std::to_string(::getpid()) + ") serves the working space '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvkit::testing::TempDir root;
    const std::string workingSpace = root.file("ws");
    ASSERT_EQ(::mkdir(workingSpace.c_str(), 0700), 0);
    const std::string lockFile = workingSpace + "/" + WorkingSpaceLock::kFileName;
    writeFile(lockFile, "1\n");
    ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);

    std::string told;
    bool refused = false;
    AtTheFirstExchange moments(c.afterTheExchange, [&] {
      // A second daemon, here as a second take of the lock: its descriptors conflict with the first's.
      refused = WorkingSpaceLock::take(workingSpace, told) == nullptr;
    });
    std::string problem;
    std::unique_ptr<WorkingSpaceLock> lock;
    {
      const RenewalMomentsInPlace inPlace(moments);
      lock = WorkingSpaceLock::take(workingSpace, problem);
    }
    ASSERT_NE(lock, nullptr) << problem;
    EXPECT_TRUE(refused);
    EXPECT_EQ(told, c.told + workingSpace + "'; this one stops");
    EXPECT_EQ(told.find("(pid 1)"), std::string::npos) << told;
  }
}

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

// Notes kept in files of a folder, for processes forked from the test to wait for one another: each note is one line.
class Notes {
 public:
  explicit Notes(std::string folder) : folder_(std::move(folder)) {}

  void add(const char* kind) const {
    const int fd = ::open(file(kind).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, "\n", 1) != 1) std::perror("note");
    ::close(fd);
  }
  size_t count(const char* kind) const {
    struct stat st {};
    return ::stat(file(kind).c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  // Until `reached` holds, for at most 10 s; a wait that hits the bound is noted as "timeout".
  void await(const std::function<bool()>& reached) const {
    for (int waited = 0; !reached(); ++waited) {
      if (waited == 10000) {
        add("timeout");
        return;
      }
      ::usleep(1000);
    }
  }
  // An exclusive lock on the file `kind`, taken in turn with the other processes; released by release().
  void take(const char* kind) {
    turn_ = ::open(file(kind).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (turn_ >= 0 && ::flock(turn_, LOCK_EX) != 0) std::perror("turn");
  }
  void release() {
    if (turn_ >= 0) ::close(turn_);
    turn_ = -1;
  }

 private:
  std::string file(const char* kind) const { return folder_ + "/" + kind; }
  std::string folder_;
  int turn_ = -1;
};

// Daemons that all judged the old lock file before any goes on, and whose renewals, if several get that far, cross:
// their new files go in one at a time, and once every daemon has put its file in or ended, those whose files took the
// name from another's put back in the order they went in. Each forked daemon keeps its own count of its exchanges.
class CrossingRenewals : public tolvkit::os::RenewalMoments {
 public:
  CrossingRenewals(const std::string& folder, size_t daemons) : notes_(folder), daemons_(daemons) {}

  // At the daemon's first judging of the lock file.
  void judged() {
    if (judged_) return;
    judged_ = true;
    notes_.add("judged");
    notes_.await([&] { return notes_.count("judged") >= daemons_; });
  }
  // As the daemon ends, served or told another serves.
  void ended() const { notes_.add("ended"); }
  Notes& notes() { return notes_; }

  void exchanging(const tolvkit::Path&) override {
    if (exchanges_ == 0) {
      notes_.take("in-turn");
    } else if (exchanges_ == 1) {
      // The first in took the old file and puts nothing back.
      notes_.await([&] { return notes_.count("back") + 1 >= ticket_; });
    }
  }
  void exchanged(const tolvkit::Path&) override {
    if (exchanges_ == 0) {
      ticket_ = notes_.count("in");
      notes_.add("in");
      notes_.release();
      notes_.await([&] { return notes_.count("in") + notes_.count("ended") >= daemons_; });
    } else if (exchanges_ == 1) {
      notes_.add("back");
    }
    ++exchanges_;
  }

 private:
  Notes notes_;
  const size_t daemons_;
  bool judged_ = false;
  int exchanges_ = 0;
  size_t ticket_ = 0;
};

// Daemons started at once on a lock file an older release left open to others serve one at a time, whether a
// stranger holds the old file or not: each either serves or is told another one does, and no new file is left
// beside the lock file. Every daemon judges the old file before any goes on, and renewals that get as far as putting
// their files in at once put back across each other.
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
    const std::string notesFolder = root.file("notes");
    ASSERT_EQ(::mkdir(notesFolder.c_str(), 0700), 0);
    CrossingRenewals crossing(notesFolder, kDaemons);
    std::vector<int> statuses;
    {
      const JudgedHook judged([&] { crossing.judged(); });
      const RenewalMomentsInPlace inPlace(crossing);
      statuses = tolvkit::testing::holdAtOnce(kDaemons, journal, [&](const std::function<bool()>& hold) {
        std::string problem;
        std::unique_ptr<WorkingSpaceLock> lock = WorkingSpaceLock::take(workingSpace, problem);
        const int status = lock == nullptr
                               ? (problem.find("another daemon") != std::string::npos ? kToldAnotherServes : 1)
                               : (hold() ? kServed : 3);
        lock.reset();
        crossing.ended();
        return status;
      });
    }
    EXPECT_EQ(crossing.notes().count("timeout"), 0u) << "a daemon waited in vain for the others";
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

#include <tolvkit/testing/leftover_sweep.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::Need;

// What one side (a killed test program, or the test itself) made: a host-like process, a tmpfs below
// its folder and a loop device on a file in it.
struct Things {
  int host = 0;
  std::string mount;
  std::string loop;
};

std::string attachLoop(const std::string& file) {
  {
    std::ofstream out(file);
    out << std::string(1 << 20, '\0');
  }
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) throw std::runtime_error("no /dev/loop-control");
  const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  // Another program may take the free device first: ask again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string node = "/dev/loop" + std::to_string(number);
    const int device = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0) continue;
    const bool bound = ::ioctl(device, LOOP_SET_FD, backing) == 0;
    ::close(device);
    if (bound) {
      ::close(backing);
      ::close(control);
      return node;
    }
  }
  ::close(backing);
  ::close(control);
  throw std::runtime_error("no loop device for " + file);
}

std::string backingOf(const std::string& loop) {
  std::ifstream in("/sys/block/" + loop.substr(5) + "/loop/backing_file");
  std::string backing;
  std::getline(in, backing);
  return backing;
}

bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

bool running(int pid) {
  const std::optional<char> state = tolvkit::platform::processState(pid);
  return state && *state != 'Z';
}

// A host-like process; `mark` sets its mark (or none).
template <class Mark>
int startSleeper(Mark mark) {
  static std::vector<tolvkit::process::SubProcess> held;  // kept: a killed program never ends them
  tolvkit::process::SubProcess& sleeper = held.emplace_back(std::vector<std::string>{"/bin/sleep", "1000"});
  mark(sleeper);
  return sleeper.forkBackground();
}

Things make(const tolvkit::testing::TempDir& dir) {
  Things things;
  things.host = startSleeper(tolvkit::testing::markAsTestOwn);
  things.mount = dir.file("mnt");
  ::mkdir(things.mount.c_str(), 0700);
  if (::mount("tmpfs", things.mount.c_str(), "tmpfs", 0, "size=1m") != 0) throw std::runtime_error("tmpfs mount");
  things.loop = attachLoop(dir.file("disk.img"));
  return things;
}

void release(const Things& things) {
  ::kill(things.host, SIGKILL);
  ::umount2(things.mount.c_str(), MNT_DETACH);
  const int fd = ::open(things.loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
  }
}

pid_t runSelf(const std::string& filter, const std::string& tmp) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string filterArg = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "core_testing_test", "--gtest_also_run_disabled_tests", filterArg.c_str(), nullptr);
    ::_exit(127);
  }
  return child;
}

// Run as a child program by the test below: makes its things, says where they are, and waits to be killed.
TEST(LeftoverSweepProbe, DISABLED_MakesThingsAndWaits) {
  auto* dir = new tolvkit::testing::TempDir;  // NOLINT: the program is killed, never ends
  const Things things = make(*dir);
  // A process a gone starter marked for another program is not a test's leftover.
  const int other = startSleeper([](tolvkit::process::SubProcess& sleeper) {
    sleeper.setEnv("TOLVKIT_STARTED_BY",
                   "korvi-other " + std::to_string(::getpid()) + " " +
                       std::to_string(tolvkit::platform::processStartTicks(::getpid()).value_or(0)));
  });
  const std::string ready = tolvkit::testing::testTempBase() + "/ready";
  {
    std::ofstream out(ready + ".part");
    out << dir->path() << "\n" << things.host << "\n" << things.mount << "\n" << things.loop << "\n" << other << "\n";
  }
  ::rename((ready + ".part").c_str(), ready.c_str());
  for (;;) ::pause();
}

TEST(LeftoverSweepProbe, DISABLED_Nothing) {}

// Run as a child program by the test below: a long-lived program's run in its folder (below TMPDIR): it records
// itself there, makes its things, one process that leads a session of its own, and waits to be killed.
TEST(LeftoverSweepProbe, DISABLED_RunsInItsFolderAndWaits) {
  auto* dir = new tolvkit::testing::TempDir;  // NOLINT: the program is killed, never ends
  tolvkit::testing::writeFile(dir->file("run.lock"), tolvkit::testing::testStarterRecord() + "\n");
  const Things things = make(*dir);
  // A loop device on a file inside the run's mount, as a device host's disk on its FUSE folder: the mount is busy,
  // and once it is detached the file's name no longer lies below the folder.
  const std::string inMount = attachLoop(things.mount + "/disk.img");
  startSleeper([](tolvkit::process::SubProcess& sleeper) {
    sleeper = tolvkit::process::SubProcess(std::vector<std::string>{"/usr/bin/setsid", "/bin/sleep", "1000"});
    tolvkit::testing::markAsTestOwn(sleeper);
  });
  // A daemon of the run that marks what it starts with a mark of its own, here a detached host.
  startSleeper([](tolvkit::process::SubProcess& daemon) {
    daemon = tolvkit::process::SubProcess(std::vector<std::string>{
        "/bin/sh", "-c",
        "read -r stat < /proc/$$/stat; set -- $stat; "
        "TOLVKIT_STARTED_BY=\"probe-daemon $$ ${22} ${6}\" /usr/bin/setsid /bin/sleep 1000 & exec /bin/sleep 1000"});
    tolvkit::testing::markAsTestOwn(daemon);
  });
  // The session the run hands its console user: a launcher root started as that user, and the bus the launcher
  // starts, which root never noted.
  const int launcher = startSleeper([](tolvkit::process::SubProcess& session) {
    session = tolvkit::process::SubProcess(
        std::vector<std::string>{"/bin/sh", "-c", "/bin/sleep 1000 & exec /bin/sleep 1000"});
    session.setUser(tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId, {});
    tolvkit::testing::markAsTestOwn(session);
  });
  tolvkit::process::noteStartedAsAnotherAccount(launcher);
  // A daemon that ended with the run, leaving the host it started from a program below the run's folder.
  std::filesystem::copy_file("/bin/sleep", dir->file("host"));
  const int ended = startSleeper([&](tolvkit::process::SubProcess& daemon) {
    daemon = tolvkit::process::SubProcess(std::vector<std::string>{
        "/bin/sh", "-c",
        "read -r stat < /proc/$$/stat; set -- $stat; "
        "TOLVKIT_STARTED_BY=\"probe-daemon $$ ${22} ${6}\" /usr/bin/setsid \"$0\" 1000 & echo $! > \"$0.pid\"",
        dir->file("host")});
    tolvkit::testing::markAsTestOwn(daemon);
  });
  ::waitpid(ended, nullptr, 0);
  // Another account's, under the run's mark but never noted: not the console user's, so never the run's to end.
  startSleeper([](tolvkit::process::SubProcess& other) {
    other.setUser(tolvkit::testing::kSecondUserId, tolvkit::testing::kSecondUserId, {});
    tolvkit::testing::markAsTestOwn(other);
  });
  const std::string ready = tolvkit::testing::testTempBase() + "/ready";
  {
    std::ofstream out(ready + ".part");
    out << dir->path() << "\n"
        << ::getpid() << "\n"
        << tolvkit::testing::readFile(dir->file("host.pid")) << inMount << "\n";
  }
  ::rename((ready + ".part").c_str(), ready.c_str());
  for (;;) ::pause();
}

// A test program killed mid-run leaves its host, mount, loop device and folder; the next test program's
// start ends exactly those, and spares what a live test program made and what carries no test mark.
TEST(LeftoverSweepTest, TheNextProgramEndsAKilledOnesThingsOnly) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices);
  const tolvkit::testing::TempDir base;
  const tolvkit::testing::TempDir own(base.path());
  const Things live = make(own);
  // Unmarked: an old-style folder with a mount in it.
  const std::string unmarked = base.file("korvi-test-Abc123");
  ASSERT_EQ(::mkdir(unmarked.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", unmarked.c_str(), "tmpfs", 0, "size=1m"), 0);

  const pid_t killed = runSelf("LeftoverSweepProbe.DISABLED_MakesThingsAndWaits", base.path());
  const std::string ready = base.file("ready");
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  std::istringstream lines(tolvkit::testing::readFile(ready));
  std::string folder, host, mount, loop;
  int other = 0;
  lines >> folder >> host >> mount >> loop >> other;
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  const Things left{std::stoi(host), mount, loop};
  ASSERT_TRUE(running(left.host));
  ASSERT_TRUE(mounted(left.mount));
  ASSERT_EQ(backingOf(left.loop), folder + "/disk.img");
  ASSERT_TRUE(running(other));

  int status = 0;
  ::waitpid(runSelf("LeftoverSweepProbe.DISABLED_Nothing", base.path()), &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(tolvkit::testing::eventually([&] { return !running(left.host); }));
  EXPECT_FALSE(mounted(left.mount));
  // Detached; a test running beside this one may take the freed device at once.
  EXPECT_NE(backingOf(left.loop), folder + "/disk.img");
  EXPECT_NE(::access(folder.c_str(), F_OK), 0);

  EXPECT_TRUE(running(live.host));
  EXPECT_TRUE(mounted(live.mount));
  EXPECT_EQ(backingOf(live.loop), own.file("disk.img"));
  EXPECT_TRUE(mounted(unmarked));
  EXPECT_TRUE(running(other));  // its starter is gone too, but it is not a test's
  ::kill(other, SIGKILL);

  release(live);
  ::umount2(unmarked.c_str(), MNT_DETACH);
}

// A killed run of a program that works in a folder of its own leaves its processes (one of them detached, a daemon's
// detached host under the daemon's own mark, one whose daemon ended already, and its console user's session with a bus
// that user's launcher started), a mount and loop devices on a file there and on one in the mount; the next run ends
// exactly those, by the record the killed run kept, and says so. What a live starter marked from elsewhere, even
// detached, another account's process under the run's mark, and mounts elsewhere stay; a record of a live run ends no
// process.
TEST(LeftoverSweepTest, TheNextRunEndsWhatAKilledRunLeftInItsFolder) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices);
  const tolvkit::testing::TempDir base;
  const tolvkit::testing::TempDir own(base.path());
  const Things live = make(own);
  const int liveDetached = startSleeper([](tolvkit::process::SubProcess& sleeper) {
    sleeper = tolvkit::process::SubProcess(std::vector<std::string>{"/usr/bin/setsid", "/bin/sleep", "1000"});
    tolvkit::testing::markAsTestOwn(sleeper);
  });

  const pid_t killed = runSelf("LeftoverSweepProbe.DISABLED_RunsInItsFolderAndWaits", base.path());
  const std::string ready = base.file("ready");
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }));
  std::istringstream lines(tolvkit::testing::readFile(ready));
  std::string folder;
  int program = 0;
  int orphanedHost = 0;
  std::string inMountLoop;
  lines >> folder >> program >> orphanedHost >> inMountLoop;
  ASSERT_EQ(backingOf(inMountLoop), folder + "/mnt/disk.img");
  std::vector<int> left;
  std::vector<int> anotherAccounts;
  ASSERT_TRUE(tolvkit::testing::eventually([&] {
    left.clear();
    anotherAccounts.clear();
    std::vector<int> daemons;
    for (const tolvkit::process::Leftover& process : tolvkit::process::markedProcesses("korvi-test")) {
      if (process.starter != program) continue;
      (process.account == tolvkit::testing::kSecondUserId ? anotherAccounts : left).push_back(process.pid);
    }
    for (const tolvkit::process::Leftover& process : tolvkit::process::markedProcesses("probe-daemon")) {
      if (std::find(left.begin(), left.end(), process.starter) != left.end()) daemons.push_back(process.pid);
    }
    left.insert(left.end(), daemons.begin(), daemons.end());
    return left.size() == 6 && anotherAccounts.size() == 1;
  }));
  ASSERT_TRUE(running(orphanedHost));
  left.push_back(orphanedHost);
  // A host whose daemon is still ending as the sweep looks: its starter lives (and is none of the run's), but it runs
  // a program from the folder the next run holds alone.
  std::filesystem::copy_file("/bin/sleep", folder + "/host-of-an-ending-daemon");
  left.push_back(startSleeper([&](tolvkit::process::SubProcess& host) {
    host = tolvkit::process::SubProcess(std::vector<std::string>{folder + "/host-of-an-ending-daemon", "1000"});
    tolvkit::testing::markAsTestOwn(host);
  }));
  const std::string record = tolvkit::testing::readFile(folder + "/run.lock");

  // While the run lives, its record ends none of its processes.
  EXPECT_TRUE(tolvkit::testing::endEarlierRun(record, {own.file("nothing-here")}).ended.processes.empty());
  for (const int pid : left) EXPECT_TRUE(running(pid)) << pid;

  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  const tolvkit::testing::EndedRun run =
      tolvkit::testing::endEarlierRun(record, {folder}, {tolvkit::testing::kNobodyId});
  EXPECT_TRUE(run.remaining.empty()) << run.remaining.front();
  for (const int pid : left) {
    EXPECT_FALSE(running(pid)) << pid;
    EXPECT_NE(std::find(run.ended.processes.begin(), run.ended.processes.end(), pid), run.ended.processes.end()) << pid;
  }
  EXPECT_FALSE(mounted(folder + "/mnt"));
  EXPECT_EQ(run.ended.mounts, std::vector<std::string>{folder + "/mnt"});
  EXPECT_EQ(run.ended.loopDevices.size(), 2u);
  for (const std::string& loop : run.ended.loopDevices) {
    EXPECT_NE(backingOf(loop), folder + "/disk.img") << loop;
  }
  EXPECT_NE(std::find(run.ended.loopDevices.begin(), run.ended.loopDevices.end(), inMountLoop),
            run.ended.loopDevices.end());
  // Unbound, or bound again by another program to a file of its own.
  EXPECT_NE(backingOf(inMountLoop), "/disk.img") << "still bound to the file of the unmounted folder";

  EXPECT_TRUE(running(live.host));
  EXPECT_TRUE(running(liveDetached));
  EXPECT_TRUE(mounted(live.mount));
  EXPECT_EQ(backingOf(live.loop), own.file("disk.img"));
  for (const int pid : anotherAccounts) {
    EXPECT_TRUE(running(pid)) << pid;
    ::kill(pid, SIGKILL);
  }
  ::kill(liveDetached, SIGKILL);
  release(live);
}

// A folder's name carries its starter; names without one (or of another form) carry none.
TEST(LeftoverSweepTest, FolderNamesCarryTheirStarter) {
  const tolvkit::testing::TempDir dir;
  const std::string name = dir.path().substr(dir.path().rfind('/') + 1);
  const std::optional<tolvkit::testing::FolderStarter> starter = tolvkit::testing::folderStarterOf(name);
  ASSERT_TRUE(starter);
  EXPECT_EQ(starter->pid, ::getpid());
  EXPECT_EQ(starter->startTicks, tolvkit::platform::processStartTicks(::getpid()).value_or(1));
  for (const char* other : {"korvi-test-Abc123", "korvi-test-.-Abc123", "korvi-test-1z.Q-Abc123", "other-1.2-Abc123",
                            "korvi-test-0.5-Abc123"}) {
    EXPECT_FALSE(tolvkit::testing::folderStarterOf(other)) << other;
  }
}

}  // namespace

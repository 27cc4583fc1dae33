#include <tolvkit/testing/leftover_sweep.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/platform/boot_id.h>
#include <tolvkit/platform/loop_device.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/run_record.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/mount_copy.h>
#include <tolvkit/testing/mount_table.h>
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

std::string attachLoop(const std::string& file, tolvkit::process::RunRecord* record = nullptr) {
  {
    std::ofstream out(file);
    out << std::string(1 << 20, '\0');
  }
  const tolvkit::platform::LoopBinding attached =
      tolvkit::platform::attachLoopDevice(file, {}, [&](const tolvkit::platform::LoopBinding& chosen) {
        if (record) record->addLoop({chosen.major, chosen.minor, chosen.backingDevice, chosen.backingInode, file});
      });
  if (record) {
    record->addLoopAttached(
        {attached.major, attached.minor, attached.backingDevice, attached.backingInode, file, attached.diskSeq});
  }
  return tolvkit::platform::loopDeviceNode(attached.minor);
}

std::string backingOf(const std::string& loop) {
  std::ifstream in("/sys/block/" + loop.substr(5) + "/loop/backing_file");
  std::string backing;
  std::getline(in, backing);
  return backing;
}

bool mounted(const std::string& path) {
  const std::vector<tolvkit::testing::MountEntry> table = tolvkit::testing::mountTable();
  return std::any_of(table.begin(), table.end(),
                     [&](const tolvkit::testing::MountEntry& entry) { return entry.point == path; });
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

// Detaches `loop` ("/dev/loopN") where it still holds its file.
void detachLoop(const std::string& loop) {
  const std::optional<tolvkit::platform::LoopBinding> binding =
      tolvkit::platform::loopBindingOf(static_cast<unsigned>(std::stoul(loop.substr(9))));
  if (binding) tolvkit::platform::detachLoopDevice(*binding, std::chrono::seconds(20));
}

void release(const Things& things) {
  ::kill(things.host, SIGKILL);
  ::umount2(things.mount.c_str(), MNT_DETACH);
  detachLoop(things.loop);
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

// Run as a child program by the test below: a long-lived program's run in its folder (below TMPDIR): it keeps its
// record there, makes its things, recorded before each is attached, one process that leads a session of its own, and
// waits to be killed.
TEST(LeftoverSweepProbe, DISABLED_RunsInItsFolderAndWaits) {
  auto* dir = new tolvkit::testing::TempDir;  // NOLINT: the program is killed, never ends
  tolvkit::process::RunRecord* record =
      tolvkit::process::RunRecord::begin(dir->file("run-record")).release();  // NOLINT: likewise
  record->addAccount(tolvkit::testing::kNobodyId);
  tolvkit::testing::keepRunRecord(record);
  Things things;
  things.host = startSleeper(tolvkit::testing::markAsTestOwn);
  things.mount = dir->file("mnt");
  ::mkdir(things.mount.c_str(), 0700);
  struct stat beneath {};
  ::stat(things.mount.c_str(), &beneath);
  record->addMount({things.mount, static_cast<unsigned long long>(beneath.st_dev)});
  if (::mount("tmpfs", things.mount.c_str(), "tmpfs", 0, "size=4m") != 0) throw std::runtime_error("tmpfs mount");
  things.loop = attachLoop(dir->file("disk.img"), record);
  // A loop device on a file inside the run's mount, as a device host's disk on its FUSE folder: the mount is busy,
  // and once it is detached the kernel names the file otherwise.
  const std::string inMount = attachLoop(things.mount + "/disk.img", record);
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
  // A daemon that ended with the run, leaving the host it started, which recorded itself.
  const int ended = startSleeper([&](tolvkit::process::SubProcess& daemon) {
    daemon = tolvkit::process::SubProcess(std::vector<std::string>{
        "/bin/sh", "-c",
        "read -r stat < /proc/$$/stat; set -- $stat; "
        "TOLVKIT_STARTED_BY=\"probe-daemon $$ ${22} ${6}\" /usr/bin/setsid /bin/sleep 1000 & echo $! > \"$0\"",
        dir->file("host.pid")});
    tolvkit::testing::markAsTestOwn(daemon);
  });
  ::waitpid(ended, nullptr, 0);
  record->addProcess(std::stoi(tolvkit::testing::readFile(dir->file("host.pid"))));
  // Another account's, under the run's mark but never noted: not the console user's, so never the run's to end.
  startSleeper([](tolvkit::process::SubProcess& other) {
    other.setUser(tolvkit::testing::kSecondUserId, tolvkit::testing::kSecondUserId, {});
    tolvkit::testing::markAsTestOwn(other);
  });
  // A folder of the console user's, recorded as it is made and handed over.
  const auto* session = new tolvkit::testing::TempDir(dir->path());  // NOLINT: the program is killed
  if (::chown(session->path().c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId) != 0) {
    throw std::runtime_error("chown");
  }
  const std::string ready = tolvkit::testing::testTempBase() + "/ready";
  {
    std::ofstream out(ready + ".part");
    out << dir->path() << "\n"
        << ::getpid() << "\n"
        << tolvkit::testing::readFile(dir->file("host.pid")) << inMount << "\n"
        << session->path() << "\n";
  }
  ::rename((ready + ".part").c_str(), ready.c_str());
  for (;;) ::pause();
}

// A killed run of a program that works in a folder of its own leaves its processes (one of them detached, a daemon's
// detached host under the daemon's own mark, one whose daemon ended already and that recorded itself, and its console
// user's session with a bus that user's launcher started), a mount and loop devices on a file there and on one in the
// mount, and its console user's folder; the next run ends exactly those, by the record the killed run kept, and says
// so. What a live starter marked, even detached, another account's process under the run's mark, and mounts elsewhere
// stay; the record of a live run ends nothing.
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
  std::string sessionFolder;
  lines >> folder >> program >> orphanedHost >> inMountLoop >> sessionFolder;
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
  const std::optional<tolvkit::process::RecordedRun> record = tolvkit::process::readRunRecord(folder + "/run-record");
  ASSERT_TRUE(record);

  // While the run lives, its record ends nothing.
  const tolvkit::testing::EndedRun early = tolvkit::testing::endRecordedRun(*record);
  EXPECT_TRUE(early.ended.processes.empty());
  EXPECT_EQ(early.remaining.size(), 1u);
  for (const int pid : left) EXPECT_TRUE(running(pid)) << pid;
  EXPECT_TRUE(mounted(folder + "/mnt"));

  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  const tolvkit::testing::EndedRun run = tolvkit::testing::endRecordedRun(*record);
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
  EXPECT_EQ(run.ended.folders, std::vector<std::string>{sessionFolder});
  EXPECT_NE(::access(sessionFolder.c_str(), F_OK), 0);
  // Nothing is left for the next run's record.
  EXPECT_TRUE(run.left.processes.empty() && run.left.loops.empty() && run.left.mounts.empty() &&
              run.left.folders.empty());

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

// A run of the caller's in this boot that is gone: the caller's pid with a start time no process of that pid has.
tolvkit::process::RecordedRun goneRun() {
  tolvkit::process::RecordedRun run;
  run.pid = ::getpid();
  run.startTicks = tolvkit::platform::processStartTicks(::getpid()).value_or(0) + 1;
  run.boot = tolvkit::platform::bootId();
  run.accounts = {tolvkit::testing::kNobodyId};
  return run;
}

// The mark of a process started by `pid` at `startTicks`: a mark of its own, which no test program's start ends (it
// would end the test's processes of a gone starter).
std::string markNaming(int pid, unsigned long long startTicks) {
  return "sweep-rule-case " + std::to_string(pid) + " " + std::to_string(startTicks);
}

unsigned long long deviceOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path);
  return info.st_dev;
}

unsigned minorOf(const std::string& loop) { return static_cast<unsigned>(std::stoul(loop.substr(9))); }

tolvkit::process::RecordedLoop recordedLoop(const std::string& loop, const std::string& file) {
  const tolvkit::platform::LoopBinding binding = tolvkit::platform::loopBindingOf(minorOf(loop)).value();
  return {binding.major, binding.minor, binding.backingDevice, binding.backingInode, file, binding.diskSeq};
}

// `loop`'s attachment as a record would name it were it bound to `file` (which exists) instead: the device and
// sequence number right, the file another.
tolvkit::process::RecordedLoop recordedOnAnotherFile(const std::string& loop, const std::string& file) {
  tolvkit::process::RecordedLoop recorded = recordedLoop(loop, file);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) throw std::runtime_error("stat " + file);
  recorded.backingDevice = info.st_dev;
  recorded.backingInode = info.st_ino;
  return recorded;
}

// One case per rule: what a gone run recorded (or started under its marks) of one kind, beside things of the same
// kind it did not record; the sweep finds exactly the run's by that rule, ends them and spares the rest.
struct RuleCase {
  tolvkit::testing::LeftoverRule rule;
  // Makes the run's things (added to `run`) and the others; returns a probe per thing: whether it still exists.
  std::function<void(const tolvkit::testing::TempDir& dir, tolvkit::process::RecordedRun& run,
                     std::vector<std::function<bool()>>& ours, std::vector<std::function<bool()>>& others)>
      make;
};

std::function<bool()> runs(int pid) {
  const unsigned long long ticks = tolvkit::platform::processStartTicks(pid).value_or(0);
  return [pid, ticks] { return running(pid) && tolvkit::platform::processStartTicks(pid) == ticks; };
}

TEST(LeftoverSweepTest, EachRuleEndsWhatTheRunRecordedAndNothingElse) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices);
  using tolvkit::testing::LeftoverRule;
  using Probes = std::vector<std::function<bool()>>;
  // A record of another boot (`boot`; none: an earlier build's) that names what runs now, as a record forged so would:
  // a boot ends the run's processes, mounts and loop devices, and the kernel hands their pids, start times, devices
  // and sequence numbers out again. Only its folders, by their owners, are ended.
  const auto ofAnotherBoot = [](std::string boot) {
    return RuleCase{
        LeftoverRule::kRecordedFolder,
        [boot](const tolvkit::testing::TempDir& dir, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
          run.boot = boot;
          const int recorded = startSleeper(tolvkit::testing::markAsTestOwn);
          run.processes.push_back({recorded, tolvkit::platform::processStartTicks(recorded).value(), "x"});
          others.push_back(runs(recorded));
          others.push_back(runs(startSleeper([&](tolvkit::process::SubProcess& child) {
            child.setEnv("TOLVKIT_STARTED_BY", markNaming(run.pid, run.startTicks));
          })));
          const std::string point = dir.file("mounted");
          ::mkdir(point.c_str(), 0700);
          run.mounts.push_back({point, deviceOf(point)});
          if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
            throw std::runtime_error("mount");
          }
          others.push_back([point] { return mounted(point); });
          // Another program's device with the recorded number and sequence number on another file, and
          // one on the very file recorded.
          const std::string recordedFile = dir.file("recorded.img");
          tolvkit::testing::writeFile(recordedFile, "");
          const std::string another = attachLoop(dir.file("another.img"));
          run.loops.push_back(recordedOnAnotherFile(another, recordedFile));
          others.push_back([another, file = dir.file("another.img")] { return backingOf(another) == file; });
          const std::string same = attachLoop(dir.file("same.img"));
          run.loops.push_back(recordedLoop(same, dir.file("same.img")));
          others.push_back([same, file = dir.file("same.img")] { return backingOf(same) == file; });
          for (const auto& [name, owner] : std::vector<std::pair<std::string, unsigned>>{
                   {"folder", 0}, {"another-folder", tolvkit::testing::kSecondUserId}}) {
            const std::string path = dir.file(name);
            ::mkdir(path.c_str(), 0700);
            if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("chown");
            run.folders.push_back({0, path});
            (owner == 0 ? ours : others).push_back([path] { return ::access(path.c_str(), F_OK) == 0; });
          }
        }};
  };
  const std::vector<RuleCase> cases = {
      {LeftoverRule::kRecordedProcess,
       [](const tolvkit::testing::TempDir&, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
         const int recorded = startSleeper(tolvkit::testing::markAsTestOwn);
         run.processes.push_back({recorded, tolvkit::platform::processStartTicks(recorded).value(), "sleep"});
         ours.push_back(runs(recorded));
         // Its pid with another start time names another process; an unrecorded one is none of the run's.
         const int reused = startSleeper(tolvkit::testing::markAsTestOwn);
         run.processes.push_back({reused, tolvkit::platform::processStartTicks(reused).value() + 1, "sleep"});
         others.push_back(runs(reused));
         others.push_back(runs(startSleeper(tolvkit::testing::markAsTestOwn)));
       }},
      {LeftoverRule::kStartedByTheRun,
       [](const tolvkit::testing::TempDir&, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
         // Started by the run, and by a recorded process that is gone (a daemon whose host stays).
         run.processes.push_back({::getpid(), run.startTicks + 7, "daemon"});
         for (const unsigned long long ticks : {run.startTicks, run.startTicks + 7}) {
           ours.push_back(runs(startSleeper([&](tolvkit::process::SubProcess& child) {
             child.setEnv("TOLVKIT_STARTED_BY", markNaming(run.pid, ticks));
           })));
         }
         others.push_back(runs(startSleeper([&](tolvkit::process::SubProcess& child) {
           child.setEnv("TOLVKIT_STARTED_BY", markNaming(run.pid, run.startTicks + 3));
         })));
       }},
      {LeftoverRule::kConsoleSession,
       [](const tolvkit::testing::TempDir&, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
         // Under the run's mark as the account it handed a session to, never noted (a bus's child); as another
         // account, spared.
         for (const unsigned account : {tolvkit::testing::kNobodyId, tolvkit::testing::kSecondUserId}) {
           const int pid = startSleeper([&](tolvkit::process::SubProcess& child) {
             child.setUser(account, account, {});
             child.setEnv("TOLVKIT_STARTED_BY", markNaming(run.pid, run.startTicks));
           });
           (account == tolvkit::testing::kNobodyId ? ours : others).push_back(runs(pid));
         }
       }},
      {LeftoverRule::kRecordedMount,
       [](const tolvkit::testing::TempDir& dir, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
         for (const char* name : {"recorded", "other", "recorded-unmounted"}) {
           const std::string point = dir.file(name);
           ::mkdir(point.c_str(), 0700);
           if (std::string(name) != "other") run.mounts.push_back({point, deviceOf(point)});
           if (std::string(name) == "recorded-unmounted") continue;
           if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) throw std::runtime_error("mount");
           (std::string(name) == "recorded" ? ours : others).push_back([point] { return mounted(point); });
         }
       }},
      {LeftoverRule::kRecordedLoop,
       [](const tolvkit::testing::TempDir& dir, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
         tolvkit::process::RunRecord& record = *tolvkit::process::RunRecord::begin(dir.file("record")).release();
         const std::string file = dir.file("disk.img");
         const std::string loop = attachLoop(file, &record);
         const std::optional<tolvkit::process::RecordedRun> written = tolvkit::process::readRunRecord(record.path());
         delete &record;
         run.loops = written.value().loops;
         ours.push_back([loop, file] { return backingOf(loop) == file; });
         // Unrecorded, and one recorded as another attachment of its device.
         const std::string other = attachLoop(dir.file("other.img"));
         others.push_back([other, file = dir.file("other.img")] { return backingOf(other) == file; });
         const std::string third = attachLoop(dir.file("third.img"));
         tolvkit::process::RecordedLoop wrong = recordedLoop(third, dir.file("third.img"));
         wrong.diskSeq += 1;  // a later attachment of the same file
         run.loops.push_back(wrong);
         others.push_back([third, file = dir.file("third.img")] { return backingOf(third) == file; });
         // The device and its sequence number as recorded, bound to another file than the recorded one.
         const std::string fourth = attachLoop(dir.file("fourth.img"));
         run.loops.push_back(recordedOnAnotherFile(fourth, file));
         others.push_back([fourth, file = dir.file("fourth.img")] { return backingOf(fourth) == file; });
       }},
      {LeftoverRule::kRecordedFolder,
       [](const tolvkit::testing::TempDir& dir, tolvkit::process::RecordedRun& run, Probes& ours, Probes& others) {
         // Root's, one handed to the console user, one another account's, and a link at a recorded name.
         const std::vector<std::pair<std::string, unsigned>> folders = {
             {dir.file("root-folder"), 0},
             {dir.file("console-folder"), tolvkit::testing::kNobodyId},
             {dir.file("another-folder"), tolvkit::testing::kSecondUserId}};
         for (const auto& [path, owner] : folders) {
           ::mkdir(path.c_str(), 0700);
           tolvkit::testing::writeFile(path + "/file", "x");
           if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("chown");
           run.folders.push_back({0, path});
           (owner == tolvkit::testing::kSecondUserId ? others : ours).push_back([path = path] {
             return ::access(path.c_str(), F_OK) == 0;
           });
         }
         ::mkdir(dir.file("target").c_str(), 0700);
         std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
         run.folders.push_back({0, dir.file("link")});
         others.push_back([target = dir.file("target")] { return ::access(target.c_str(), F_OK) == 0; });
       }},
      ofAnotherBoot("00000000-0000-4000-8000-000000000000"),
      ofAnotherBoot(""),
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(tolvkit::testing::nameOf(c.rule));
    const tolvkit::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    tolvkit::process::RecordedRun run = goneRun();
    Probes ours, others;
    c.make(dir, run, ours, others);
    SCOPED_TRACE("boot " + run.boot);
    for (const auto& exists : ours) ASSERT_TRUE(exists());

    const std::vector<tolvkit::testing::FoundLeftover> found = tolvkit::testing::leftoversOf(run);
    EXPECT_EQ(found.size(), ours.size());
    for (const tolvkit::testing::FoundLeftover& thing : found) EXPECT_EQ(thing.rule, c.rule) << thing.what;

    const tolvkit::testing::EndedRun ended = tolvkit::testing::endRecordedRun(run);
    EXPECT_TRUE(ended.remaining.empty()) << ended.remaining.front();
    EXPECT_EQ(ended.otherBoot.empty(), run.boot == tolvkit::platform::bootId()) << ended.otherBoot;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_TRUE(tolvkit::testing::eventually([&] { return !ours[i](); })) << "still there: " << i;
    }
    for (size_t i = 0; i < others.size(); ++i) EXPECT_TRUE(others[i]()) << "ended what was not the run's: " << i;
    EXPECT_TRUE(tolvkit::testing::leftoversOf(run).empty());

    for (const tolvkit::testing::MountEntry& entry : tolvkit::testing::mountTable()) {
      if (entry.point.rfind(dir.path() + "/", 0) == 0) ::umount2(entry.point.c_str(), MNT_DETACH);
    }
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
      std::string backing;
      std::getline(std::ifstream(entry.path() / "loop" / "backing_file"), backing);
      if (backing.rfind(dir.path() + "/", 0) == 0) detachLoop("/dev/" + entry.path().filename().string());
    }
  }
  for (const tolvkit::process::Leftover& process : tolvkit::process::allMarkedProcesses()) {
    if (process.starter == ::getpid()) ::kill(process.pid, SIGKILL);
  }
}

// A mount the run recorded that a mount namespace elsewhere keeps: unmounted here, and the holder named by its pid and
// command, so that a person knows what to end.
TEST(LeftoverSweepTest, AMountKeptElsewhereIsReportedWithItsHolder) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  const tolvkit::testing::TempDir dir;
  const std::string point = dir.file("held");
  ::mkdir(point.c_str(), 0700);
  tolvkit::process::RecordedRun run = goneRun();
  run.mounts.push_back({point, deviceOf(point)});
  ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0);
  tolvkit::process::SubProcess holder(tolvkit::testing::inMountCopyHolding(
      point, {"/bin/sh", "-c", "echo held > \"$0\"; exec sleep 1000", dir.file("ready")}));
  const int pid = holder.forkBackground();
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return ::access(dir.file("ready").c_str(), F_OK) == 0; }));

  const tolvkit::testing::EndedRun ended = tolvkit::testing::endRecordedRun(run);
  EXPECT_FALSE(mounted(point));
  EXPECT_EQ(ended.ended.mounts, std::vector<std::string>{point});
  EXPECT_TRUE(ended.remaining.empty()) << ended.remaining.front();
  const auto named = std::find_if(ended.heldElsewhere.begin(), ended.heldElsewhere.end(), [&](const std::string& held) {
    return held.find("process " + std::to_string(pid) + " (sleep)") != std::string::npos;
  });
  ASSERT_NE(named, ended.heldElsewhere.end()) << ::testing::PrintToString(ended.heldElsewhere);
  EXPECT_NE(named->find(point), std::string::npos) << *named;
  ::kill(pid, SIGKILL);
  holder.wait();
}

// Runs this program's probe test `probe` in a mount copy of its own, behind the wrapper `prefix` (its program and
// arguments, or none), with a temporary folder of its own, so that its start's sweep looks at no other program's
// folders. "" when it passed, else its status and output.
std::string probeInMountCopy(const std::vector<std::string>& prefix, const std::string& probe) {
  const tolvkit::testing::TempDir scratch;
  const std::string tmp = scratch.file("tmp");
  if (::mkdir(tmp.c_str(), 0700) != 0) return "cannot make " + tmp;
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {tolvkit::platform::systemProcessTable().ownExecutable().posix_str(),
                           "--gtest_also_run_disabled_tests", "--gtest_filter=" + probe});
  tolvkit::process::SubProcess child(tolvkit::testing::inMountCopyHolding(tmp, argv));
  child.keepEnv(true);
  child.setEnv("TMPDIR", tmp);
  child.setStdOutput(tolvkit::Path(scratch.file("out")), 0600);
  child.setStdError(tolvkit::Path(scratch.file("out")), 0600);
  const int status = child.call();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "status " + std::to_string(status) + ":\n" + tolvkit::testing::readFile(scratch.file("out"));
}

// Run as a child program by the test below, in a mount namespace of its own: with /proc covered there, the caller's
// mount table cannot be read.
TEST(LeftoverSweepProbe, DISABLED_LooksWithoutAMountTable) {
  const tolvkit::testing::TempDir dir;
  tolvkit::process::RecordedRun run = goneRun();
  const std::string point = dir.file("recorded");
  ::mkdir(point.c_str(), 0700);
  run.mounts.push_back({point, deviceOf(point)});
  run.folders.push_back({::geteuid(), dir.file("folder")});
  ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m"), 0);
  std::string found;
  try {
    for (const tolvkit::testing::FoundLeftover& thing : tolvkit::testing::leftoversOf(run)) found += thing.what + "; ";
    found = "found " + found;
  } catch (const std::exception& e) {
    found = std::string("raised: ") + e.what();
  }
  const tolvkit::testing::EndedRun ended = tolvkit::testing::endRecordedRun(run);
  ::umount2("/proc", MNT_DETACH);
  EXPECT_EQ(found.rfind("raised: ", 0), 0u) << found;
  EXPECT_NE(found.find("mount table"), std::string::npos) << found;
  // What the failed look could not tell is carried to the next record whole.
  EXPECT_EQ(ended.left.mounts.size(), 1u);
  EXPECT_EQ(ended.left.folders.size(), 1u);
  ASSERT_FALSE(ended.remaining.empty());
  EXPECT_NE(ended.remaining.back().find("mount table"), std::string::npos) << ended.remaining.back();
}

// A look that cannot read what it reads raises, and the end it serves keeps the whole record for the next run: an
// unreadable mount table is never taken for one without the run's mounts.
TEST(LeftoverSweepTest, ALookThatCannotReadTheMountTableRaisesAndKeepsTheRecord) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  EXPECT_EQ(probeInMountCopy({}, "LeftoverSweepProbe.DISABLED_LooksWithoutAMountTable"), "");
}

// A loop device the run recorded whose file system a mount namespace elsewhere keeps: unmounted here, the detach's
// bound reached, and the device reported with the process whose namespace holds it; once that ends, the device goes.
TEST(LeftoverSweepTest, ALoopDeviceKeptElsewhereIsReportedWithItsHolder) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kLoopDevices);
  const tolvkit::testing::TempDir dir;
  const std::string file = dir.file("disk.img");
  std::string loop;
  {
    const std::unique_ptr<tolvkit::process::RunRecord> record = tolvkit::process::RunRecord::begin(dir.file("record"));
    loop = attachLoop(file, record.get());
  }
  tolvkit::process::RecordedRun run = goneRun();
  run.loops = tolvkit::process::readRunRecord(dir.file("record")).value().loops;
  tolvkit::process::SubProcess mkfs(std::vector<std::string>{"/usr/sbin/mkfs.ext2", "-q", "-F", loop});
  ASSERT_EQ(mkfs.call(), 0);
  const std::string point = dir.file("mounted");
  ::mkdir(point.c_str(), 0700);
  ASSERT_EQ(::mount(loop.c_str(), point.c_str(), "ext2", 0, nullptr), 0);
  tolvkit::process::SubProcess holder(tolvkit::testing::inMountCopyHolding(
      point, {"/bin/sh", "-c", "echo held > \"$0\"; exec sleep 1000", dir.file("ready")}));
  const int pid = holder.forkBackground();
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return ::access(dir.file("ready").c_str(), F_OK) == 0; }));

  tolvkit::testing::SweepBounds bounds;
  bounds.loopDetach = std::chrono::milliseconds(200);
  const tolvkit::testing::EndedRun ended = tolvkit::testing::endRecordedRun(run, bounds);
  EXPECT_FALSE(mounted(point));
  ASSERT_EQ(ended.remaining.size(), 1u);
  EXPECT_NE(ended.remaining[0].find(loop + " is still bound"), std::string::npos) << ended.remaining[0];
  EXPECT_NE(ended.remaining[0].find("process " + std::to_string(pid) + " (sleep)"), std::string::npos)
      << ended.remaining[0];
  EXPECT_EQ(ended.left.loops.size(), 1u);
  EXPECT_EQ(backingOf(loop), file);

  ::kill(pid, SIGKILL);
  holder.wait();
  // Asked to let go once its last user does.
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return backingOf(loop) != file; }));
}

// Run as a child program by the test below, in a pid namespace of its own, where no other program takes the pid the
// kernel hands out next: the process the sweep killed is reaped and its pid handed to a new process at once.
TEST(LeftoverSweepProbe, DISABLED_WaitsForTheKilledProcessByItsStartTime) {
  const auto sleeper = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "1000", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  tolvkit::process::RecordedRun run = goneRun();
  const pid_t killed = sleeper();
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return tolvkit::platform::processStartTicks(killed).has_value(); }));
  run.processes.push_back({killed, tolvkit::platform::processStartTicks(killed).value(), "sleep"});
  pid_t reused = -1;
  const unsigned long long killedTicks = run.processes.back().startTicks;
  tolvkit::testing::setAfterKillForTesting([&](const std::vector<tolvkit::testing::FoundLeftover>&) {
    ::waitpid(killed, nullptr, 0);
    // A start time is in clock ticks: the new process starts on a later one, as any that takes a pid a while after
    // does.
    const auto ticksNow = [] {
      double uptime = 0;
      std::ifstream("/proc/uptime") >> uptime;
      return static_cast<unsigned long long>(uptime * static_cast<double>(::sysconf(_SC_CLK_TCK)));
    };
    ASSERT_TRUE(tolvkit::testing::eventually([&] { return ticksNow() > killedTicks + 1; }));
    std::ofstream("/proc/sys/kernel/ns_last_pid") << killed - 1;
    reused = sleeper();
  });
  const tolvkit::testing::EndedRun ended = tolvkit::testing::endRecordedRun(run);
  tolvkit::testing::setAfterKillForTesting({});
  // The namespace's first process ends the rest as it exits, whatever fails here.
  ASSERT_EQ(reused, killed) << "the pid was not handed out again";
  EXPECT_TRUE(ended.remaining.empty()) << ended.remaining.front();
  EXPECT_EQ(ended.ended.processes, std::vector<int>{killed});
  EXPECT_TRUE(running(reused));
}

// The wait after SIGKILL asks for the very process that was signalled: once it is gone, a new process that took its
// pid meanwhile is not waited for, reported or signalled.
TEST(LeftoverSweepTest, TheWaitAfterTheKillIsForTheProcessByItsStartTime) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  // In a pid namespace of its own, its start's sweep sees no process outside it.
  EXPECT_EQ(probeInMountCopy({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"},
                             "LeftoverSweepProbe.DISABLED_WaitsForTheKilledProcessByItsStartTime"),
            "");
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

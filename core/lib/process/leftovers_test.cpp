#include <tolvkit/process/leftovers.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::process::SubProcess;
using tolvkit::testing::eventually;
using tolvkit::testing::kNobodyId;
using tolvkit::testing::Need;

constexpr const char* kMarkVariable = "TOLVKIT_STARTED_BY";

// Unique to this run, so that no other program's sweep takes what these tests start.
std::string testMark() { return "leftovers-test-" + std::to_string(::getpid()); }

// A `sleep` child, killed and reaped when the test ends.
class Sleeper {
 public:
  explicit Sleeper(const std::string& markValue = "", bool ownSession = false) {
    std::vector<std::string> argv = {"/bin/sleep", "300"};
    if (ownSession) argv.insert(argv.begin(), "/usr/bin/setsid");
    process_ = std::make_unique<SubProcess>(argv);
    if (!markValue.empty()) process_->setEnv("TOLVKIT_STARTED_BY", markValue);
    pid_ = process_->forkBackground();
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    process_->wait();
  }
  int pid() const { return pid_; }
  bool running() const { return !tolvkit::platform::waitProcessEnd(pid_, 0); }
  // "<mark> <pid> <start ticks> <session>", as a child of this sleeper would carry.
  std::string asStarter(const std::string& mark, unsigned long long tickShift = 0) const {
    return mark + " " + std::to_string(pid_) + " " +
           std::to_string(tolvkit::platform::processStartTicks(pid_).value() + tickShift) + " " +
           std::to_string(tolvkit::platform::processSession(pid_).value());
  }

 private:
  std::unique_ptr<SubProcess> process_;
  int pid_ = -1;
};

// Processes a test started that are no children of its own, killed when it ends however it ends.
class KilledAtEnd {
 public:
  ~KilledAtEnd() {
    for (const int pid : pids_) ::kill(pid, SIGKILL);
  }
  int add(int pid) {
    pids_.push_back(pid);
    return pid;
  }

 private:
  std::vector<int> pids_;
};

// The first line a child wrote to `fd`, a pid it printed; 0 for none.
int pidLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return std::atoi(line.c_str());
}

// Every mark the process's environment holds, in order.
std::vector<std::string> marksOf(int pid) {
  std::vector<std::string> marks;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = std::string(kMarkVariable) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(prefix, 0) == 0) marks.push_back(entry.substr(prefix.size()));
  }
  return marks;
}

std::vector<int> pidsOf(const std::vector<tolvkit::process::Leftover>& leftovers) {
  std::vector<int> pids;
  for (const auto& leftover : leftovers) pids.push_back(leftover.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(LeftoversTest, OnlyTheMarkedChildrenOfAStarterThatIsGoneAreEnded) {
  const std::string mark = testMark();
  Sleeper live;
  std::string goneStarter;
  {
    Sleeper gone;
    goneStarter = gone.asStarter(mark);
  }
  Sleeper orphan(goneStarter);
  // The pid names another process now: one started at another time is not the starter.
  Sleeper ofAReusedPid(live.asStarter(mark, 1));
  Sleeper ofALiveStarter(live.asStarter(mark));
  Sleeper ofAnotherProgram("other-" + goneStarter);
  Sleeper detached(goneStarter, true);
  Sleeper unmarked;
  // setsid runs before it becomes sleep: until then the process is still in the test's session.
  ASSERT_TRUE(tolvkit::testing::eventually(
      [&] { return tolvkit::platform::processSession(detached.pid()) == detached.pid(); }));

  std::vector<int> expected = {orphan.pid(), ofAReusedPid.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pidsOf(tolvkit::process::endLeftovers(mark)), expected);
  EXPECT_TRUE(tolvkit::platform::waitProcessEnd(orphan.pid(), 10000));
  EXPECT_TRUE(tolvkit::platform::waitProcessEnd(ofAReusedPid.pid(), 10000));
  for (const Sleeper* kept : {&live, &ofALiveStarter, &ofAnotherProgram, &detached, &unmarked}) {
    EXPECT_TRUE(kept->running()) << kept->pid();
  }
  EXPECT_TRUE(tolvkit::process::endLeftovers(mark).empty());
}

TEST(LeftoversTest, AChildThatEndsWithItsCallerCarriesTheMarkIntoWhatItStarts) {
  const std::string mark = testMark();
  SubProcess shell({"/bin/sh", "-c", "/bin/sleep 300 & echo $!; wait"});
  shell.setEndsWithCaller(mark);
  const int out = shell.pipe(false, true).second;
  std::string line;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  const int grandchild = std::stoi(line);
  const std::string expected = tolvkit::process::starterMarkOf(mark).second;
  // Read again while the grandchild is still between fork and exec, when the kernel shows no environment.
  for (const int pid : {shell.getChildPid(), grandchild}) {
    EXPECT_TRUE(tolvkit::testing::eventually([&] {
      return tolvkit::platform::processEnvValue(pid, "TOLVKIT_STARTED_BY") == expected;
    })) << tolvkit::platform::processEnvValue(pid, "TOLVKIT_STARTED_BY").value_or("(none)");
  }
  // Its starter lives: nothing of it is a leftover.
  EXPECT_TRUE(tolvkit::process::endLeftovers(mark).empty());
  ::kill(grandchild, SIGKILL);
  shell.close();
}

// The ids and the namespace a process runs in, and the session it runs in, are the kernel's: a mark in an
// environment, which its owner writes as it likes, ends only the caller's own account's processes of its own PID
// namespace, and never a session that a process made to outlive its starter.
TEST(LeftoversTest, TheSweepEndsOnlyWhatItCanTellIsAGoneStartersOwn) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  const std::string mark = testMark();
  std::string goneStarter;
  {
    Sleeper gone;
    goneStarter = gone.asStarter(mark);
  }
  const std::string marked = std::string(kMarkVariable) + "=" + goneStarter;
  KilledAtEnd killedAtEnd;

  Sleeper orphan(goneStarter);

  SubProcess asNobody({"/bin/sleep", "300"});
  asNobody.setUser(kNobodyId, kNobodyId, {});
  asNobody.setEnv(kMarkVariable, goneStarter);
  const int startedAsNobody = asNobody.forkBackground();
  ASSERT_TRUE(tolvkit::process::noteStartedAsAnotherAccount(startedAsNobody));

  const int nobodysOwn = killedAtEnd.add(tolvkit::testing::startAsNobody({"/bin/sleep", "300"}, {marked}, false));
  const int nobodysSetUid = killedAtEnd.add(tolvkit::testing::startAsNobody({"/bin/sleep", "300"}, {marked}, true));
  ASSERT_GT(nobodysOwn, 0);
  ASSERT_GT(nobodysSetUid, 0);

  // Only the program inside the new namespace carries the mark, whose pids name other processes there.
  SubProcess unshare(
      {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/usr/bin/env", marked, "/bin/sleep", "300"});
  const int unshared = unshare.forkBackground();
  int inOtherNamespace = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string path = "/proc/" + std::to_string(unshared) + "/task/" + std::to_string(unshared) + "/children";
    std::istringstream(tolvkit::testing::readFile(path)) >> inOtherNamespace;
    return inOtherNamespace > 0 && tolvkit::platform::processEnvValue(inOtherNamespace, kMarkVariable) == goneStarter;
  }));
  ASSERT_FALSE(tolvkit::platform::inOwnPidNamespace(inOtherNamespace));

  // setsid runs the shell in a session of its own; the second shell leaves its child there and ends.
  SubProcess session({"/usr/bin/setsid", "/bin/sh", "-c", "/bin/sleep 300 & echo $!; wait"});
  session.setEnv(kMarkVariable, goneStarter);
  const int sessionChild = killedAtEnd.add(pidLine(session.pipe(false, true).second));
  const int sessionLeader = session.getChildPid();
  SubProcess leaderless({"/usr/bin/setsid", "/bin/sh", "-c", "/bin/sleep 300 & echo $!"});
  leaderless.setEnv(kMarkVariable, goneStarter);
  const int leaderlessChild = killedAtEnd.add(pidLine(leaderless.pipe(false, true).second));
  leaderless.close();
  ASSERT_EQ(tolvkit::platform::processSession(sessionChild), sessionLeader);
  ASSERT_NE(tolvkit::platform::processSession(leaderlessChild), tolvkit::platform::processSession(::getpid()));

  struct Case {
    const char* what;
    int pid;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"the caller's account's, in the starter's session", orphan.pid(), true},
      {"another account's that root started as it and noted", startedAsNobody, true},
      {"another account's own, its mark forged", nobodysOwn, false},
      {"a set-user-id root program another account runs, its mark forged", nobodysSetUid, false},
      {"one of another PID namespace", inOtherNamespace, false},
      {"the leader of a session of its own", sessionLeader, false},
      {"a child in that session", sessionChild, false},
      {"a child in a session whose leader is gone", leaderlessChild, false},
  };
  std::vector<int> expected;
  for (const Case& c : cases) {
    // Read again while a shell's child is still between fork and exec, when the kernel shows no environment.
    ASSERT_TRUE(eventually([&] { return tolvkit::platform::processEnvValue(c.pid, kMarkVariable) == goneStarter; }))
        << c.what;
    if (c.ended) expected.push_back(c.pid);
  }
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(pidsOf(tolvkit::process::endLeftovers(mark)), expected);
  for (const Case& c : cases) {
    if (c.ended) {
      EXPECT_TRUE(tolvkit::platform::waitProcessEnd(c.pid, 10000)) << c.what;
    } else {
      EXPECT_FALSE(tolvkit::platform::waitProcessEnd(c.pid, 0)) << c.what;
    }
  }
  // Ended at once: the shell's wait would otherwise hold its stop for seconds, and unshare waits out a SIGTERM.
  for (const int pid : {nobodysOwn, nobodysSetUid, unshared, sessionChild}) ::kill(pid, SIGKILL);
  for (const int pid : {nobodysOwn, nobodysSetUid}) ::waitpid(pid, nullptr, 0);
  unshare.wait();
  session.close();
}

// Run as a child program by the tests below, which mark it as a test marks the daemon it starts: starts a shell that
// ends with it under LEFTOVERS_PROBE_MARK (scoped to LEFTOVERS_PROBE_SCOPE where set), writes "<shell pid> <pid of the
// shell's child>" to LEFTOVERS_PROBE_OUT and waits to be killed.
TEST(LeftoversProbe, DISABLED_StartsACommandAndWaits) {
  const char* mark = std::getenv("LEFTOVERS_PROBE_MARK");
  const char* out = std::getenv("LEFTOVERS_PROBE_OUT");
  ASSERT_TRUE(mark != nullptr && out != nullptr);
  // As a daemon scopes its commands' mark to the working space it serves.
  if (const char* scope = std::getenv("LEFTOVERS_PROBE_SCOPE")) tolvkit::process::setMarkScope(mark, scope);
  auto* shell = new SubProcess({"/bin/sh", "-c", "/bin/sleep 300 & echo $!; wait"});  // NOLINT: killed, never ends
  shell->keepEnv(true);
  shell->setEndsWithCaller(mark);
  const int child = pidLine(shell->pipe(false, true).second);
  {
    std::ofstream file(std::string(out) + ".part");
    file << shell->getChildPid() << " " << child << "\n";
  }
  ASSERT_EQ(::rename((std::string(out) + ".part").c_str(), out), 0);
  for (;;) ::pause();
}

// A daemon that a marked process started (as a test starts one) marks its commands as its own, and the next start of
// the daemon ends what they left once it was killed.
TEST(LeftoversTest, AMarkedStartersCommandsCarryItsOwnMarkOnly) {
  const std::string mark = testMark();
  const tolvkit::testing::TempDir dir;
  const std::string out = dir.file("pids");
  SubProcess probe(
      tolvkit::platform::systemProcessTable().ownExecutable(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=LeftoversProbe.DISABLED_StartsACommandAndWaits"});
  probe.keepEnv(true);
  probe.setEnv(kMarkVariable, tolvkit::process::starterMarkOf(mark + "-outer").second);
  probe.setEnv("LEFTOVERS_PROBE_MARK", mark);
  probe.setEnv("LEFTOVERS_PROBE_OUT", out);
  probe.setStdOutput(tolvkit::Path("/dev/null"), 0);
  const int starter = probe.forkBackground();
  ASSERT_TRUE(eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
  int shell = 0;
  int child = 0;
  std::istringstream(tolvkit::testing::readFile(out)) >> shell >> child;
  KilledAtEnd killedAtEnd;
  killedAtEnd.add(child);

  const std::string own = mark + " " + std::to_string(starter) + " " +
                          std::to_string(tolvkit::platform::processStartTicks(starter).value()) + " " +
                          std::to_string(tolvkit::platform::processSession(starter).value());
  for (const int pid : {shell, child}) {
    EXPECT_TRUE(eventually([&] { return marksOf(pid) == std::vector<std::string>{own}; })) << pid;
  }
  const std::vector<tolvkit::process::Leftover> found = tolvkit::process::markedProcesses(mark);
  EXPECT_TRUE(
      std::any_of(found.begin(), found.end(), [&](const auto& p) { return p.pid == child && p.starter == starter; }));

  ::kill(starter, SIGKILL);
  probe.wait();
  EXPECT_TRUE(tolvkit::platform::waitProcessEnd(shell, 10000));
  ASSERT_FALSE(tolvkit::platform::waitProcessEnd(child, 0));
  EXPECT_EQ(pidsOf(tolvkit::process::endLeftovers(mark)), std::vector<int>{child});
  EXPECT_TRUE(tolvkit::platform::waitProcessEnd(child, 10000));
}

// Two daemons on two working spaces, both killed, each leaving the command its shell started: a daemon starting on
// one working space ends what the killed daemon of that working space left (and what a daemon of an earlier build,
// whose marks carry no working space, left), never what the other one left; that is ended by the next start on its own
// working space.
TEST(LeftoversTest, ASweepEndsOnlyWhatAGoneStarterOfItsOwnScopeLeft) {
  const std::string mark = testMark();
  const tolvkit::testing::TempDir dir;
  KilledAtEnd killedAtEnd;
  struct Daemon {
    std::string workingSpace;
    int orphan = 0;
  };
  std::vector<Daemon> daemons = {{dir.file("working space one")}, {dir.file("working space two")}};
  for (Daemon& daemon : daemons) {
    const std::string out = daemon.workingSpace + ".pids";
    SubProcess probe(
        tolvkit::platform::systemProcessTable().ownExecutable(),
        {"--gtest_also_run_disabled_tests", "--gtest_filter=LeftoversProbe.DISABLED_StartsACommandAndWaits"});
    probe.keepEnv(true);
    probe.setEnv("LEFTOVERS_PROBE_MARK", mark);
    probe.setEnv("LEFTOVERS_PROBE_SCOPE", daemon.workingSpace);
    probe.setEnv("LEFTOVERS_PROBE_OUT", out);
    probe.setStdOutput(tolvkit::Path("/dev/null"), 0);
    probe.forkBackground();
    ASSERT_TRUE(eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
    int shell = 0;
    std::istringstream(tolvkit::testing::readFile(out)) >> shell >> daemon.orphan;
    killedAtEnd.add(daemon.orphan);
    ::kill(probe.getChildPid(), SIGKILL);
    probe.wait();
    ASSERT_TRUE(tolvkit::platform::waitProcessEnd(shell, 10000));
    ASSERT_FALSE(tolvkit::platform::waitProcessEnd(daemon.orphan, 0));
  }
  std::string goneStarter;
  {
    Sleeper gone;
    goneStarter = gone.asStarter(mark);
  }
  Sleeper ofAnEarlierBuild(goneStarter);
  struct Scope {
    ~Scope() { tolvkit::process::setMarkScope(mark, ""); }
    std::string mark;
  } scoped{mark};

  tolvkit::process::setMarkScope(mark, daemons[1].workingSpace);
  std::vector<int> expected = {daemons[1].orphan, ofAnEarlierBuild.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pidsOf(tolvkit::process::endLeftovers(mark)), expected);
  EXPECT_TRUE(tolvkit::platform::waitProcessEnd(daemons[1].orphan, 10000));
  EXPECT_FALSE(tolvkit::platform::waitProcessEnd(daemons[0].orphan, 0)) << "another working space's orphan ended";

  tolvkit::process::setMarkScope(mark, daemons[0].workingSpace);
  EXPECT_EQ(pidsOf(tolvkit::process::endLeftovers(mark)), std::vector<int>{daemons[0].orphan});
  EXPECT_TRUE(tolvkit::platform::waitProcessEnd(daemons[0].orphan, 10000));
}

TEST(LeftoversTest, AChildEndsWhenTheThreadThatStartedItEnds) {
  int pid = -1;
  std::unique_ptr<SubProcess> process;
  std::thread([&] {
    process = std::make_unique<SubProcess>(std::vector<std::string>{"/bin/sleep", "300"});
    process->setEndsWithCaller(testMark());
    pid = process->forkBackground();
  }).join();
  ASSERT_GT(pid, 0);
  const int status = process->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(LeftoversTest, AMarkIsOneWord) {
  SubProcess process({"/bin/true"});
  EXPECT_ANY_THROW(process.setEndsWithCaller(""));
  EXPECT_ANY_THROW(process.setEndsWithCaller("two words"));
}

}  // namespace

#include <tolvkit/process/leftovers.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>

namespace {

using tolvkit::process::SubProcess;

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
  // "<mark> <pid> <start ticks>", as a child of this sleeper would carry.
  std::string asStarter(const std::string& mark, unsigned long long tickShift = 0) const {
    return mark + " " + std::to_string(pid_) + " " +
           std::to_string(tolvkit::platform::processStartTicks(pid_).value() + tickShift);
  }

 private:
  std::unique_ptr<SubProcess> process_;
  int pid_ = -1;
};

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

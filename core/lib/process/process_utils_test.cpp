#include <tolvkit/process/process_utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace proc = tolvkit::process;

constexpr int kNoSuchPid = INT_MAX - 1;

// A private copy of sleep under a name no other process has, run as a real child.
class Probe {
 public:
  Probe(const tolvkit::testing::TempDir& dir, const std::string& name) : path_(dir.file(name)) {
    std::filesystem::copy_file("/bin/sleep", path_);
    child_ = std::make_unique<proc::SubProcess>(std::vector<std::string>{path_, "30"});
    pid_ = child_->forkBackground();
  }
  int pid() const { return pid_; }
  const std::string& path() const { return path_; }
  proc::SubProcess& child() { return *child_; }

 private:
  std::string path_;
  std::unique_ptr<proc::SubProcess> child_;
  int pid_ = -1;
};

std::string uniqueName(const std::string& prefix) { return prefix + std::to_string(::getpid() % 100000); }

char stateOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(ProcessUtilsTest, IsAliveKeepsErrno) {
  EXPECT_FALSE(proc::IsPrivilegedProcess());
  errno = 1234;
  EXPECT_TRUE(proc::isAlive(::getpid()));
  EXPECT_TRUE(proc::isAlive(1));  // exists whoever owns it
  EXPECT_FALSE(proc::isAlive(kNoSuchPid));
  EXPECT_EQ(errno, 1234);
}

TEST(ProcessUtilsTest, RunningEndedAndForeignProcesses) {
  tolvkit::testing::TempDir dir;
  Probe probe(dir, uniqueName("kvp"));
  EXPECT_TRUE(proc::isAlive(probe.pid()));
  EXPECT_FALSE(proc::waitPid(probe.pid()));
  EXPECT_EQ(proc::getProcCmd(probe.pid()), uniqueName("kvp"));

  ASSERT_EQ(proc::killProcess(probe.pid()), 0);
  while (stateOf(probe.pid()) != 'Z') ::usleep(1000);
  // Ended but not yet reaped: it still exists, yet has no executable any more.
  EXPECT_TRUE(proc::isAlive(probe.pid()));
  EXPECT_THAT(raisedMessage<ex::NotFound>([&] { proc::getProcCmd(probe.pid()); }),
              HasSubstr("Error: sysctl not found pid [" + std::to_string(probe.pid()) + "]"));
  EXPECT_TRUE(proc::waitPid(probe.pid()));
  EXPECT_FALSE(proc::isAlive(probe.pid()));
  probe.child().preserve();  // already reaped here

  EXPECT_TRUE(proc::waitPid(1));  // not our child
  EXPECT_THAT(raisedMessage<ex::NotFound>([] { proc::getProcCmd(kNoSuchPid); }),
              HasSubstr("Error: sysctl not found pid"));
  for (int bad : {0, -5}) {
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { proc::getProcCmd(bad); }),
                HasSubstr("bad param: pid[" + std::to_string(bad) + "]"));
  }
  // Another user's (or a more privileged) process: its name, or NoPerm when
  // this process may not look at its executable.
  try {
    EXPECT_FALSE(proc::getProcCmd(1).empty());
  } catch (const ex::NoPerm& e) {
    EXPECT_THAT(e.what(), HasSubstr("Error: sysctl with pid [1]"));
  }
}

// A driver waiting for a worker it did not start sees it end even while nobody reaps it.
TEST(ProcessUtilsTest, WaitForEndSeesAnEndedProcessNobodyReaped) {
  tolvkit::testing::TempDir dir;
  Probe probe(dir, uniqueName("kve"));
  errno = 4321;
  EXPECT_FALSE(proc::waitForEnd(probe.pid(), 20));  // still sleeping: the time runs out
  EXPECT_EQ(errno, 4321);

  ASSERT_EQ(proc::killProcess(probe.pid()), 0);
  EXPECT_TRUE(proc::waitForEnd(probe.pid(), 60000));
  EXPECT_EQ(errno, 4321);
  // Nothing was reaped: the process is a zombie that isAlive still reports.
  EXPECT_EQ(stateOf(probe.pid()), 'Z');
  EXPECT_TRUE(proc::isAlive(probe.pid()));

  EXPECT_TRUE(proc::waitPid(probe.pid()));
  probe.child().preserve();  // reaped here
  EXPECT_TRUE(proc::waitForEnd(probe.pid(), 0));
  EXPECT_TRUE(proc::waitForEnd(kNoSuchPid, 0));
}

TEST(ProcessUtilsTest, ProcCmdIsTheFullExecutableNameEvenWhenDeleted) {
  tolvkit::testing::TempDir dir;
  const std::string longName = uniqueName("p") + "-a-rather-long-probe-name";
  Probe probe(dir, longName);
  EXPECT_EQ(proc::getProcCmd(probe.pid()), longName);
  std::filesystem::remove(probe.path());
  EXPECT_EQ(proc::getProcCmd(probe.pid()), longName);
  EXPECT_EQ(proc::getProcessCount(longName), 1);

  // The kernel's short name is cut at 15 characters: only that matches.
  EXPECT_THAT(raisedMessage<ex::NotFound>([&] { proc::getProcessId(longName); }),
              HasSubstr("failed to found process [" + longName + "]"));
  EXPECT_EQ(proc::getProcessId(longName.substr(0, 15)), probe.pid());
}

TEST(ProcessUtilsTest, ProcessIdAndCount) {
  tolvkit::testing::TempDir dir;
  const std::string name = uniqueName("kvc");
  EXPECT_EQ(proc::getProcessCount(name), 0);
  Probe first(dir, name);
  tolvkit::testing::TempDir other;
  Probe second(other, name);
  EXPECT_EQ(proc::getProcessCount(name), 2);
  EXPECT_EQ(proc::getProcessId(name), std::min(first.pid(), second.pid()));
  first.child().killChild();
  EXPECT_EQ(proc::getProcessCount(name), 1);
}

TEST(ProcessUtilsTest, MemoryUsage) {
  const auto [resident, virtualSize] = proc::get_proc_info(::getpid());
  EXPECT_GT(resident, 0u);
  EXPECT_GE(virtualSize, resident);
  EXPECT_EQ(resident % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GT(proc::getCurrentMemoryUsage(::getpid()).first, 0u);
  EXPECT_THAT(raisedMessage<ex::Exception>([] { proc::get_proc_info(kNoSuchPid); }),
              HasSubstr("failed to task_for_pid(): err[2], pid[" + std::to_string(kNoSuchPid) + "]"));
}

// The peak stays at or above a block touched and freed since; CPU spent shows; a process that ended raises.
TEST(ProcessUtilsTest, ResourceUsageOfAProcess) {
  auto& table = tolvkit::platform::currentProcessTable();
  const auto before = table.resourceUsage(::getpid());
  {
    std::vector<char> block(64u << 20);
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
    volatile unsigned spin = 0;
    for (unsigned i = 0; i < 50000000u; ++i) spin = spin + i;
  }
  const auto after = table.resourceUsage(::getpid());
  EXPECT_GE(after.peakResident, before.peakResident + (60u << 20));
  EXPECT_GT(after.cpuSeconds, before.cpuSeconds);
  EXPECT_THROW(table.resourceUsage(kNoSuchPid), ex::Exception);
}

// A restarted peak forgets a block freed before it and counts one touched after it.
TEST(ProcessUtilsTest, ARestartedPeakIsTheNextStepsOwn) {
  auto& table = tolvkit::platform::currentProcessTable();
  // Mapped and unmapped here: an allocator may keep a freed block resident.
  const auto touch = [](size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    for (size_t i = 0; i < bytes; i += 4096) static_cast<char*>(block)[i] = 1;
    ::munmap(block, bytes);
  };
  touch(size_t{256} << 20);
  const uint64_t big = table.resourceUsage(::getpid()).peakResident;
  if (!tolvkit::platform::restartOwnPeakResident()) {
    TOLVKIT_SKIP_FOR("peak-reset", "this kernel keeps no restartable peak (/proc/self/clear_refs)");
  }
  const uint64_t restarted = table.resourceUsage(::getpid()).peakResident;
  EXPECT_LT(restarted + (200u << 20), big);
  touch(size_t{64} << 20);
  EXPECT_GE(table.resourceUsage(::getpid()).peakResident, restarted + (60u << 20));
}

TEST(ProcessUtilsTest, KillProcess) {
  proc::SubProcess child({"/bin/sleep", "30"});
  const int pid = child.forkBackground();
  EXPECT_EQ(proc::killProcess(pid), 0);
  const int st = child.wait();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  errno = 0;
  EXPECT_EQ(proc::killProcess(kNoSuchPid), -1);
  EXPECT_EQ(errno, ESRCH);
  // The pids that name a group or every process are refused before anything is signalled.
  for (const int groupOrAll : {0, -1}) {
    errno = 0;
    EXPECT_EQ(proc::killProcess(groupOrAll), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

}  // namespace

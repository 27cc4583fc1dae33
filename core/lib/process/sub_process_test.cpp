/*
 * Runs real programs through SubProcess and compares what the caller is told (wait status, held
 * pid, pipe contents, exceptions) with what the child reports of itself through files, pipes and
 * /proc. A typical test builds a child, often with shell(), sets redirections or options, starts
 * it by call, pipe, background or daemon, and reads the output once the child has written it.
 * Several tests change state of the whole process, such as the umask, a signal disposition, the
 * subreaper flag or the installed process table, and put it back before they end, because later
 * tests run in the same process.
 */
#include <tolvkit/process/sub_process.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/path/path.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/scoped_sig_action.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/sanitizers.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::process::SubProcess;
using tolvkit::process::TimedOutException;

using tolvkit::testing::readFile;

// Reads to end of file, which on a pipe comes only once no process holds the write end any more,
// so a return also shows that no stray copy is left. An interrupted read is tried again; another
// error ends the loop like end of file and gives the text so far. The descriptor stays open for
// the caller.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

SubProcess shell(const std::string& script) { return SubProcess({"/bin/sh", "-c", script}); }

// The system's process table without a descriptor listing, as on systems that have none;
// installed for its lifetime.
class NoDescriptorListing final : public tolvkit::platform::ProcessTable {
 public:
  // Registers the object by its address, so it must stay where it was built until the destructor
  // takes the override away again.
  NoDescriptorListing() { tolvkit::platform::setProcessTableForTesting(this); }
  ~NoDescriptorListing() override { tolvkit::platform::setProcessTableForTesting(nullptr); }

  std::vector<int> pids() override { return system_.pids(); }
  std::string executablePath(int pid) override { return system_.executablePath(pid); }
  std::optional<std::string> commandName(int pid) override { return system_.commandName(pid); }
  std::pair<uint64_t, uint64_t> memoryUsage(int pid) override { return system_.memoryUsage(pid); }
  ResourceUsage resourceUsage(int pid) override { return system_.resourceUsage(pid); }
  tolvkit::Path ownExecutable() override { return system_.ownExecutable(); }
  // The one answer that differs from the system's: an empty directory name stands for "no
  // listing", and the child must then find the descriptors to close in another way.
  std::string openDescriptorDir() override { return ""; }

 private:
  // This initialiser runs before the constructor's body, so the system's table is asked for before
  // the override is installed.
  tolvkit::platform::ProcessTable& system_ = tolvkit::platform::systemProcessTable();
};

class SubProcessTest : public ::testing::Test {
 protected:
  tolvkit::testing::TempDir dir_;
};

TEST_F(SubProcessTest, ClearedEnvironmentHoldsOnlyPathAndSetValues) {
  // Set in the test process itself: it must be missing from the first child's output, where the
  // environment is cleared, and present in the third's, where keepEnv(true) passes it on.
  tolvkit::testing::ScopedEnv mark("KORVI_SUBPROCESS_MARK", "inherited");
  const std::string out = dir_.file("env");
  {
    SubProcess p({"/usr/bin/env"});
    p.setEnv("FOO", "bar");
    p.setStdOutput(tolvkit::Path(out), 0);
    EXPECT_EQ(p.call(), 0);
  }
  // The exact comparison also fixes the order, PATH ahead of the set values, and shows that
  // nothing else reaches the child.
  EXPECT_EQ(readFile(out), "PATH=" + std::string(::getenv("PATH")) + "\nFOO=bar\n");

  ::unlink(out.c_str());
  {
    // The output file is removed before each new run because redirection appends; the last run's
    // lines would otherwise spoil the comparison.
    SubProcess p({"/usr/bin/env"});
    p.setEnv("PATH", "/mine");
    p.setStdOutput(tolvkit::Path(out), 0);
    EXPECT_EQ(p.call(), 0);
  }
  EXPECT_EQ(readFile(out), "PATH=/mine\n");

  ::unlink(out.c_str());
  {
    SubProcess p({"/usr/bin/env"});
    p.keepEnv(true);
    p.setEnv("FOO", "bar");
    p.setStdOutput(tolvkit::Path(out), 0);
    EXPECT_EQ(p.call(), 0);
  }
  EXPECT_THAT(readFile(out), HasSubstr("KORVI_SUBPROCESS_MARK=inherited\n"));
  EXPECT_THAT(readFile(out), HasSubstr("FOO=bar\n"));
}

TEST_F(SubProcessTest, CheckCallRaisesForNonZeroExitAndSignals) {
  EXPECT_EQ(shell("exit 0").check_call(), 0);
  // Both ways of ending count as failure: exit 3 gives the raw status 768 (3 << 8), and the shell
  // killing itself gives 9, the signal number.
  for (const char* script : {"exit 3", "kill -9 $$"}) {
    SubProcess p = shell(script);
    try {
      p.check_call();
      FAIL() << script;
    } catch (const tolvkit::exception::Exception& e) {
      // The name is compared in full because the handler takes a base reference and would accept a
      // derived class as well.
      EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
      EXPECT_THAT(e.what(), HasSubstr("called process returns a non-zero return code. /bin/sh"));
    }
    // The child is already reaped when the exception is raised, so the object holds nothing and
    // could start again.
    EXPECT_EQ(p.getChildPid(), -1);
  }
}

TEST_F(SubProcessTest, CallReturnsRawStatusAndCanRunAgain) {
  SubProcess p = shell("exit 5");
  int st = p.call();
  // call() gives the status as waitpid does, not the exit code: exit 5 arrives as 1280 and needs
  // WEXITSTATUS to become 5.
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 5);
  st = p.call();
  EXPECT_EQ(WEXITSTATUS(st), 5);
  EXPECT_EQ(p.toString(), "/bin/sh -c exit 5");
  EXPECT_EQ(p.getCommandLine(), (std::vector<std::string>{"/bin/sh", "-c", "exit 5"}));
}

// These starts go wrong in the child, so call() does not raise; the caller sees exit code 127 and
// the reason is found in the log. The logger is therefore set up before the first start and
// destroyed before the file is read.
TEST_F(SubProcessTest, FailedExecAndRedirectionAreLoggedAndExit127) {
  const std::string log = dir_.file("x.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, "", "", 10, Logger::THREAD_SAFE), 0);
  SubProcess missing(tolvkit::Path("/nonexistent/prog"), {"a"});
  int st = missing.call();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 127);

  SubProcess badInput({"/bin/true"});
  badInput.setStdInput(tolvkit::Path(dir_.file("no-such-input")));
  st = badInput.call();
  EXPECT_EQ(WEXITSTATUS(st), 127);

  SubProcess badFd({"/bin/true"});
  // The setter takes the bad descriptor without complaint; it is refused when the child applies
  // its redirections.
  badFd.setStdOutput(-1);
  EXPECT_EQ(WEXITSTATUS(badFd.call()), 127);
  Logger::Destroy();

  const std::string text = readFile(log);
  EXPECT_THAT(text, HasSubstr("execv failed: (2)No such file or directory, /nonexistent/prog a"));
  EXPECT_THAT(text, HasSubstr("exception when init subprocess, "));
  EXPECT_THAT(text, HasSubstr("redirect to wrong fd"));
}

TEST_F(SubProcessTest, RedirectionsAndDescriptors) {
  const std::string in = dir_.file("in");
  const std::string out = dir_.file("out");
  const std::string err = dir_.file("err");
  { std::ofstream(in) << "hello\n"; }
  // leaked has no close-on-exec flag, so exec alone would hand it on, and "closed" proves that the
  // child closes it. keptCloexec is the reverse: exec alone would close it, so preserving it has
  // to clear the flag in the child.
  const int leaked = ::open(in.c_str(), O_RDONLY);                   // not preserved
  const int keptCloexec = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);  // preserved
  const int kept = ::open(in.c_str(), O_RDONLY);                     // preserved
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Numbers below 3 would be the standard streams, which the child replaces, and the script's open
  // or closed answers would then mean nothing.
  ASSERT_GE(leaked, 3);
  ASSERT_GE(errFd, 3);
  const std::string script = "cat; echo oops >&2; for n in " + std::to_string(leaked) + " " +
                             std::to_string(keptCloexec) + " " + std::to_string(kept) + " " + std::to_string(errFd) +
                             "; do if [ -e /proc/$$/fd/$n ]; then echo $n open; else echo $n closed; fi; done";
  // A fixed umask makes the mode check independent of the caller's: 0640 & ~022 stays 0640, while
  // a umask of 077 would leave 0600.
  const mode_t oldMask = ::umask(022);
  for (bool fallback : {false, true}) {
    // Lives for one pass of the loop, so the first pass uses the real listing and the second the
    // fallback; both must give the same result.
    std::optional<NoDescriptorListing> noListing;
    if (fallback) noListing.emplace();
    ::unlink(out.c_str());
    // Both passes share errFd and its file offset. After the first "oops\n" the offset is 5, so
    // truncating without seeking back would make the second pass write behind five null bytes.
    ASSERT_EQ(::ftruncate(errFd, 0), 0);
    ASSERT_EQ(::lseek(errFd, 0, SEEK_SET), 0);
    SubProcess p = shell(script);
    p.setStdInput(tolvkit::Path(in));
    p.setStdOutput(tolvkit::Path(out), 0640);
    p.setStdError(errFd);
    p.addFdPreserved(keptCloexec);
    p.addFdPreserved(kept);
    EXPECT_EQ(p.call(), 0);
    EXPECT_EQ(readFile(out), "hello\n" + std::to_string(leaked) + " closed\n" + std::to_string(keptCloexec) +
                                 " open\n" + std::to_string(kept) + " open\n" + std::to_string(errFd) + " closed\n")
        << (fallback ? "fallback" : "listing");
    EXPECT_EQ(readFile(err), "oops\n");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  ::umask(oldMask);
  for (int fd : {leaked, keptCloexec, kept, errFd}) ::close(fd);
}

TEST_F(SubProcessTest, OutputRedirectionAppends) {
  const std::string out = dir_.file("out");
  { std::ofstream(out) << "first\n"; }
  SubProcess p({"/bin/echo", "second"});
  p.setStdOutput(tolvkit::Path(out), 0);
  EXPECT_EQ(p.call(), 0);
  EXPECT_EQ(readFile(out), "first\nsecond\n");
}

TEST_F(SubProcessTest, TimedWaitRunsOutWithTheChildStillHeld) {
  SubProcess p({"/bin/sleep", "30"});
  const int pid = p.forkBackground();
  ASSERT_GT(pid, 0);
  // Running out of time neither kills nor forgets the child: the pid is still held, and
  // waitNoHang() answers 0 for "still running".
  EXPECT_THROW(p.wait(0), TimedOutException);
  EXPECT_EQ(p.getChildPid(), pid);
  EXPECT_EQ(p.waitNoHang(), 0);
  // Sent directly and not through killChild(), so that the child is left for wait() to reap and
  // its status can be looked at.
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  const int st = p.wait();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(p.getChildPid(), -1);
  // Cleared first, so that the ESRCH seen below must come from this wait() on an object without a
  // child.
  errno = 0;
  EXPECT_EQ(p.wait(), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(p.waitNoHang(), -1);
  EXPECT_EQ(p.killChild(), -1);
}

TEST_F(SubProcessTest, WaitNoHangReapsAnEndedChild) {
  SubProcess p({"/bin/true"});
  const int pid = p.forkBackground();
  int ret = 0;
  while ((ret = p.waitNoHang()) == 0) ::usleep(1000);
  // 0 means the child still runs and its pid means it was reaped; a -1 would end the loop as well
  // and fail here.
  EXPECT_EQ(ret, pid);
  EXPECT_EQ(p.getChildPid(), -1);
}

TEST_F(SubProcessTest, StartingWhileAChildIsHeldIsRefused) {
  SubProcess p({"/bin/sleep", "30"});
  p.forkBackground();
  EXPECT_THROW(p.forkBackground(), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(p.call(), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(p.pipe(false, true), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(p.forkDaemon(false), tolvkit::exception::InvalidArgument);
  // The refused starts left the first child held, so it can still be stopped. sleep obeys SIGTERM,
  // and here killChild() also reaps, unlike in the SIGKILL case below.
  EXPECT_EQ(p.killChild(), 0);
  EXPECT_EQ(p.getChildPid(), -1);
}

TEST_F(SubProcessTest, KillChildEscalatesToSigkillAndKeepsTheChildHeld) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM too. "ready" is
  // printed after the trap is set; killing earlier could end the shell at the first SIGTERM.
  SubProcess p = shell("trap '' TERM; echo ready; exec /bin/sleep 30");
  p.setStdOutput(ready[1]);
  const int pid = p.forkBackground();
  ::close(ready[1]);
  // Room for exactly "ready\n", six bytes. The caller's write end is closed before the read, so a
  // shell that dies early gives end of file instead of a read that never returns.
  char buf[6] = {};
  ASSERT_EQ(::read(ready[0], buf, 6), 6);
  ::close(ready[0]);

  EXPECT_EQ(p.killChild(), 0);
  EXPECT_EQ(p.getChildPid(), pid);  // killed but not reaped
  // killChild() must give the child at least five seconds, counted on the installed time source,
  // before it turns to SIGKILL.
  EXPECT_GE(clock.totalSleptMicros(), 5000000u);
  const int st = p.wait();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST_F(SubProcessTest, KillChildLetsAPipeReaderEndByItself) {
  const std::string done = dir_.file("done");
  // cat ends at end of file and only then is "done" written, so the file proves that killChild()
  // closed the input pipe and let the script finish before using a signal.
  SubProcess p = shell("cat >/dev/null; echo done > " + done);
  const auto [toChild, fromChild] = p.pipe(true, false);
  EXPECT_GE(toChild, 0);
  EXPECT_EQ(fromChild, -1);
  EXPECT_EQ(::write(toChild, "abc", 3), 3);
  EXPECT_EQ(p.killChild(), 0);
  EXPECT_EQ(p.getChildPid(), -1);
  EXPECT_EQ(readFile(done), "done\n");
}

TEST_F(SubProcessTest, PipeFromChildGivesDevNullAsInput) {
  SubProcess p = shell("readlink /proc/self/fd/0");
  const auto [toChild, fromChild] = p.pipe(false, true);
  EXPECT_EQ(toChild, -1);
  EXPECT_EQ(readAll(fromChild), "/dev/null\n");
  // Refused here because the object still holds a pipe, and after close() because there is no
  // child left to let go.
  EXPECT_THROW(p.preserve(), tolvkit::exception::InvalidArgument);
  EXPECT_EQ(p.close(), 0);
  EXPECT_THROW(p.preserve(), tolvkit::exception::InvalidArgument);
}

// A thread that blocks signals for itself starts children that block none, in every way of starting.
TEST_F(SubProcessTest, ChildrenStartWithNoSignalBlocked) {
  const tolvkit::process::ScopedSigAction blocked({SIGTERM, SIGHUP, SIGUSR1}, tolvkit::process::SIG_MASK_BLOCK);
  // grep itself (a shell would clear its mask on its own).
  const std::vector<std::string> argv = {"/bin/grep", "SigBlk", "/proc/self/status"};
  SubProcess piped(argv);
  // SigBlk is a mask of 16 hex digits with one bit per signal; all zeros means that no signal at
  // all is blocked, not just the three blocked above.
  EXPECT_EQ(readAll(piped.pipe(false, true).second), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(piped.close(), 0);
  const std::string out = dir_.file("daemon.txt");
  SubProcess daemon(argv);
  daemon.setStdOutput(tolvkit::Path(out), 0600);
  EXPECT_EQ(daemon.forkDaemon(false), 0);
  // The daemon is not our child to wait for: its output shows it ran.
  tolvkit::testing::eventually([&] { return !readFile(out).empty(); });
  EXPECT_EQ(readFile(out), "SigBlk:\t0000000000000000\n");
}

// A signal the caller ignores stays ignored in the child, as across exec: a caller hands a child
// SIGXFSZ ignored so that its writes past a file-size limit fail instead of killing it.
TEST_F(SubProcessTest, AnIgnoredSignalStaysIgnoredInTheChild) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  const std::vector<std::string> argv = {"/bin/grep", "SigIgn", "/proc/self/status"};
  const auto ignoresXfsz = [](const std::string& line) {
    const size_t tab = line.find('\t');
    // Signal n has bit n - 1 in the mask. Where SIGXFSZ is 25, that is bit 24, so a SigIgn of
    // 0000000001000000 passes.
    return tab != std::string::npos && ((std::stoull(line.substr(tab + 1), nullptr, 16) >> (SIGXFSZ - 1)) & 1) == 1;
  };
  SubProcess piped(argv);
  EXPECT_TRUE(ignoresXfsz(readAll(piped.pipe(false, true).second)));
  EXPECT_EQ(piped.close(), 0);
  const std::string out = dir_.file("daemon.txt");
  SubProcess daemon(argv);
  daemon.setStdOutput(tolvkit::Path(out), 0600);
  EXPECT_EQ(daemon.forkDaemon(false), 0);
  // Waits for the newline and not just for some text, since the mask is parsed from the whole
  // line.
  tolvkit::testing::eventually([&] { return readFile(out).find('\n') != std::string::npos; });
  EXPECT_TRUE(ignoresXfsz(readFile(out)));
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

long minorFaults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A start copies nothing of the caller: after a fork, each page the caller writes next would
// fault to be copied (the cost that grows with the caller's size).
TEST_F(SubProcessTest, AStartLeavesTheCallersPagesUnshared) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages this is 64 MiB. A start that shared the pages would cost up to 16384
  // faults on the next round of writing; the limit of 4096 leaves room for unrelated ones.
  constexpr long kPages = 16384;
  std::vector<char> heap(static_cast<size_t>(kPages) * page, 1);
  const auto writeEveryPage = [&] {
    for (size_t at = 0; at < heap.size(); at += page) heap[at] = static_cast<char>(heap[at] + 1);
  };
  std::vector<std::pair<std::string, std::function<void()>>> starts = {
      {"call", [] { EXPECT_EQ(SubProcess({"/bin/true"}).call(), 0); }},
      {"pipe",
       [] {
         SubProcess p({"/bin/true"});
         p.pipe(false, true);
         EXPECT_EQ(p.close(), 0);
       }},
  };
  if (!tolvkit::testing::kThreadSanitizer) {  // ThreadSanitizer forks where vfork is asked for
    starts.emplace_back("daemon", [] { EXPECT_EQ(SubProcess({"/bin/true"}).forkDaemon(true), 0); });
  }
  for (const auto& [name, start] : starts) {
    // Touches the pages before counting, so that faults left over from an earlier start are not
    // charged to this one.
    writeEveryPage();
    const long before = minorFaults();
    start();
    writeEveryPage();
    EXPECT_LT(minorFaults() - before, kPages / 4) << name;
  }
}

TEST_F(SubProcessTest, PipeBothWays) {
  SubProcess p({"/usr/bin/tr", "a-z", "A-Z"});
  const auto [toChild, fromChild] = p.pipe(true, true);
  EXPECT_EQ(::write(toChild, "shout\n", 6), 6);
  ::close(toChild);  // the caller may end the input early; close() tolerates it
  // tr goes on until its input ends, so without the close above this read would wait for ever.
  EXPECT_EQ(readAll(fromChild), "SHOUT\n");
  EXPECT_EQ(p.close(), 0);
}

TEST_F(SubProcessTest, PipeOfMissingProgramRaisesBeforeForking) {
  SubProcess p({"/nonexistent/prog"});
  try {
    // Unlike call() and forkDaemon(), which report a missing program through the child, pipe()
    // raises in the caller and leaves no child held.
    p.pipe(false, true);
    FAIL();
  } catch (const tolvkit::exception::FileNotExist& e) {
    EXPECT_THAT(e.what(), HasSubstr("binary not exist [/nonexistent/prog]"));
  }
  EXPECT_EQ(p.getChildPid(), -1);
}

TEST_F(SubProcessTest, PreserveLetsGoOfTheChild) {
  SubProcess p({"/bin/sleep", "30"});
  EXPECT_THROW(p.preserve(), tolvkit::exception::InvalidArgument);
  const int pid = p.forkBackground();
  EXPECT_EQ(p.preserve(), pid);
  EXPECT_EQ(p.getChildPid(), -1);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  int st = 0;
  // Letting go does not change the parent: the child still belongs to this process, which now has
  // to reap it itself.
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

TEST_F(SubProcessTest, DestructorStopsAndReapsAHeldChild) {
  int pid = 0;
  {
    SubProcess p({"/bin/sleep", "30"});
    pid = p.forkBackground();
  }
  int st = 0;
  errno = 0;
  // ECHILD shows that the child was reaped and not merely killed; a zombie would still be returned
  // here by its pid.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SubProcessTest, MovedObjectOwnsTheChild) {
  SubProcess a({"/bin/sleep", "30"});
  const int pid = a.forkBackground();
  SubProcess b(std::move(a));
  EXPECT_EQ(b.getChildPid(), pid);
  SubProcess c;
  c = std::move(b);
  EXPECT_EQ(c.getChildPid(), pid);
  EXPECT_EQ(c.killChild(), 0);
}

// Runs `body` with this process as the subreaper of orphans, so that a
// daemonised grandchild can be waited for here.
template <class Body>
void asSubreaper(Body body) {
  // A failed ASSERT inside body leaves just the lambda, so the flag is still cleared afterwards.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  body();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SubProcessTest, ForkDaemonOfMissingProgramReturnsZeroAndTheDaemonExits127) {
  asSubreaper([&] {
    SubProcess p({"/nonexistent/prog"});
    EXPECT_EQ(p.forkDaemon(false), 0);
    EXPECT_EQ(p.getChildPid(), -1);
    int st = 0;
    // forkDaemon() does not give the daemon's pid, so this waits for any child; it finds the right
    // one as long as the test process has no other.
    const pid_t daemon = ::waitpid(-1, &st, 0);
    EXPECT_GT(daemon, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 127);
  });
}

TEST_F(SubProcessTest, ForkDaemonRunsInRootFolderAndOptionallyANewSession) {
  for (bool newSession : {false, true}) {
    asSubreaper([&] {
      const std::string out = dir_.file(newSession ? "new" : "same");
      // Field 6 of /proc/PID/stat is the session id. Splitting at spaces works because the command
      // name, "(sh)", contains none.
      SubProcess p = shell("pwd; echo $$; cut -d' ' -f6 /proc/$$/stat");
      p.setStdOutput(tolvkit::Path(out), 0);
      EXPECT_EQ(p.forkDaemon(newSession), 0);
      int st = 0;
      const pid_t daemon = ::waitpid(-1, &st, 0);
      ASSERT_GT(daemon, 0);
      EXPECT_EQ(st, 0);
      std::istringstream lines(readFile(out));
      std::string cwd, pid, sid;
      std::getline(lines, cwd);
      std::getline(lines, pid);
      std::getline(lines, sid);
      EXPECT_EQ(cwd, "/");
      EXPECT_EQ(pid, std::to_string(daemon));
      // A session's id is the pid of its leader, so with newSession the program itself must be the
      // leader; otherwise it stays in the session of the test.
      EXPECT_EQ(sid, newSession ? pid : std::to_string(::getsid(0)));
    });
  }
}

TEST_F(SubProcessTest, ExecReplacesTheProcessOrReturnsAfterFailure) {
  for (const auto& [program, expected] :
       std::vector<std::pair<std::string, int>>{{"/bin/sh", 7}, {"/nonexistent/prog", 55}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SubProcess p({program, "-c", "exit 7"});
      // On success this never returns and the shell's 7 is the exit code; on failure control comes
      // back and the child ends with 55.
      p.exec();
      ::_exit(55);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_EQ(WEXITSTATUS(st), expected) << program;
  }
}

// In a forked child, so that the test process keeps its own state whatever happens.
TEST_F(SubProcessTest, AFailedExecLeavesTheCallerAsItWas) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static volatile sig_atomic_t caught = 0;
    struct sigaction handler {};
    handler.sa_handler = [](int) { caught = 1; };
    sigemptyset(&handler.sa_mask);
    ::sigaction(SIGUSR1, &handler, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    const int open = ::open("/dev/null", O_RDONLY);
    // Keeps a second reference to the original standard output, to compare with descriptor 1 after
    // exec() has redirected it and failed.
    const int out = ::dup(1);
    SubProcess p({"/nonexistent/prog"});
    p.setEndsWithCaller("exec-test");
    p.setStdOutput(tolvkit::Path("/dev/null"), 0);
    p.exec();
    // One bit for each check, so a single exit status names all that failed: 10 would mean the
    // mask (2) and the descriptor (8).
    int failures = 0;
    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    if (now.sa_handler != handler.sa_handler) failures |= 1;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGUSR2) != 1) failures |= 2;
    ::raise(SIGUSR1);
    if (caught != 1) failures |= 4;
    if (::fcntl(open, F_GETFD) != 0) failures |= 8;  // still open, not marked to close
    struct stat a {
    }, b{};
    // Device and inode together identify a file; descriptor 1 must again refer to the same one as
    // the copy taken before exec().
    if (::fstat(1, &a) != 0 || ::fstat(out, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) failures |= 16;
    ::_exit(failures);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1 handler, 2 mask, 4 delivery, 8 descriptor, 16 standard output";
}

// If a child started by one thread inherited the write end of another thread's pipe, that reader
// would get no end of file until the stranger ended too. Four threads of 15 starts each give such
// overlaps a chance to occur.
TEST_F(SubProcessTest, ConcurrentChildrenFromThreadsAllSeeEndOfFile) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread counts in its own
    // element, so no lock is needed.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        SubProcess p({"/bin/echo", std::to_string(t) + ":" + std::to_string(i)});
        const auto ends = p.pipe(false, true);
        if (readAll(ends.second) != std::to_string(t) + ":" + std::to_string(i) + "\n") ++failures[t];
        if (p.close() != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SubProcessOutputsTest, OutputAndErrorArriveApartInTheChildsOwnGroup) {
  SubProcess p = shell("readlink /proc/self/fd/0; echo to-err >&2; ps -o pgid= -p $$");
  p.setOwnProcessGroup(true);
  const auto [out, err] = p.pipeOutputs();
  const int pid = p.getChildPid();
  // The group is already in place when pipeOutputs() returns; the caller need not wait for the
  // child to set it.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  std::istringstream lines(readAll(out));
  std::string input, group;
  lines >> input >> group;
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(group, std::to_string(pid));
  // Reading one pipe to its end before the other works because "to-err\n" fits into the pipe's
  // buffer; a child that filled it would block.
  EXPECT_EQ(readAll(err), "to-err\n");
  EXPECT_EQ(p.close(), 0);
}

TEST(SubProcessOutputsTest, ReleasedPipesBelongToTheCallerAndTheChildCanBeLetGo) {
  SubProcess p = shell("echo out; echo err >&2");
  p.pipeOutputs();
  // The input is -1 because pipeOutputs() makes no pipe for it. From here on the caller must close
  // the other two and, after preserve(), reap the child.
  const auto [in, out, err] = p.releasePipes();
  EXPECT_EQ(in, -1);
  const int pid = p.preserve();  // refused while the object still held a pipe
  EXPECT_EQ(readAll(out), "out\n");
  EXPECT_EQ(readAll(err), "err\n");
  ::close(out);
  ::close(err);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

// The Uid, Gid and Groups lines of the child's /proc status, as its program saw them.
std::string idsSeenBy(SubProcess& child, const std::string& out) {
  // The status of call() is not looked at: a child that failed to start leaves text that does not
  // match what the caller expects.
  child.setStdOutput(tolvkit::Path(out), 0644);
  child.call();
  return readFile(out);
}

TEST_F(SubProcessTest, SetUserTakesEveryIdAndOnlyTheGivenGroups) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // changing ids
  ::chmod(dir_.path().c_str(), 0777);
  SubProcess child({"/bin/sh", "-c", "grep -E '^(Uid|Gid|Groups):' /proc/self/status"});
  child.setUser(65534, 65534, {65534, 100});
  // The four columns are the real, effective, saved and filesystem ids; with the saved one changed
  // too, the child cannot switch back. The kernel lists groups in ascending order, hence 100
  // before 65534.
  EXPECT_EQ(idsSeenBy(child, dir_.file("ids")),
            "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\t100 65534 \n");
  EXPECT_EQ(child.lastStartFailure().step, SubProcess::StartStep::none);
}

TEST_F(SubProcessTest, StartFailuresReachTheCaller) {
  SubProcess missing(tolvkit::Path("/nonexistent/prog"), {});
  missing.forkDaemon(false);
  // forkDaemon() returns 0 even for a missing program, so the caller learns of the failure from
  // here; it is known as soon as the call returns.
  EXPECT_EQ(missing.lastStartFailure().step, SubProcess::StartStep::exec);
  EXPECT_EQ(missing.lastStartFailure().err, ENOENT);

  SubProcess fine({"/bin/true"});
  fine.forkDaemon(false);
  EXPECT_EQ(fine.lastStartFailure().step, SubProcess::StartStep::none);

  if (::geteuid() != 0) {
    // Without privileges another identity is refused before the program runs.
    SubProcess child({"/bin/true"});
    // Skipped for root, who may take these ids. For others the change of group already fails, so
    // that is the step reported, along with exit code 127.
    child.setUser(0, 0, {});
    EXPECT_EQ(WEXITSTATUS(child.call()), 127);
    EXPECT_EQ(child.lastStartFailure().step, SubProcess::StartStep::changeGroup);
  }
}

}  // namespace

// The daemon program itself, started as a real process on temporary folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/ipc/message_terminator.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/process/scoped_sig_action.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include "../test_support/sqlite_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tolvkit::testing::readFile;

constexpr uint32_t kNobody = 65534;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One run of the daemon program on the folders of `root`; stopped (SIGKILL) and reaped at the end
// when the test did not stop it.
class DaemonRun {
 public:
  struct Folders {
    std::string workingSpace;
    std::string socket;
    std::string resources;
    std::string stderrFile;
  };

  static Folders foldersIn(const tolvkit::testing::TempDir& root) {
    return {root.file("ws"), root.file("d.sock"), root.file("res"), root.file("stderr.txt")};
  }

  explicit DaemonRun(const Folders& folders) : folders_(folders) {
    process_ = tolvkit::process::SubProcess(
        KORVI_DAEMON_PROGRAM, {"--working-space", folders.workingSpace, "--resources", folders.resources, "--socket",
                               folders.socket, "--log-stderr"});
    process_.keepEnv(true);
    process_.setStdInput(tolvkit::Path("/dev/null"));
    process_.setStdError(tolvkit::Path(folders.stderrFile), 0644);
    process_.forkBackground();
  }
  ~DaemonRun() {
    if (!ended_) kill(SIGKILL);
  }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  // Until a request is answered (the socket exists before the service is up), or false when the
  // program ended first or 30 s passed.
  bool awaitServing() {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (ended()) return false;
      DomainIpc::IpcClient probe;
      std::string reply;
      if (exists(folders_.socket) && probe.connect(folders_.socket) == 0 &&
          probe.send(R"({"action": "get_status"})") == 0 && probe.recv(reply) == 0) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // The program's wait status once it ended by itself within `bound`, else -1.
  int awaitEnd(milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      if (ended()) return status_;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }
  int kill(int signal) {
    if (ended_) return status_;
    ::kill(process_.getChildPid(), signal);
    return awaitEnd(milliseconds(30000));
  }
  std::string stderrText() const { return readFile(folders_.stderrFile); }

 private:
  bool ended() {
    if (ended_) return true;
    // Looked at without reaping, so that the child object reaps it and never signals a reused pid.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process_.getChildPid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      status_ = process_.wait();
      ended_ = true;
    }
    return ended_;
  }

  Folders folders_;
  tolvkit::process::SubProcess process_;
  bool ended_ = false;
  int status_ = -1;
};

struct Answer {
  int rc = -1;
  std::string text;
};

Answer ask(const std::string& socket, const std::string& request) {
  DomainIpc::IpcClient client;
  Answer answer;
  if (client.connect(socket) != 0 || client.send(request) != 0) return answer;
  answer.rc = client.recv(answer.text);
  return answer;
}

Json::Value askJson(const std::string& socket, const std::string& request) {
  const Answer answer = ask(socket, request);
  EXPECT_EQ(answer.rc, 0) << request;
  return Helper::fromJsonString(answer.text);
}

class DaemonProgramTest : public ::testing::Test {
 protected:
  DaemonProgramTest() : pipe_({SIGPIPE}, [](int) {}) {
    // The level file every logger reads: information lines and above.
    std::filesystem::create_directories(folders_.resources);
    tolvkit::testing::writeFile(folders_.resources + "/service.debug", "default_component=6\nmac_service=7\n");
  }
  std::string logText() const { return readFile(folders_.workingSpace + "/log/log.txt"); }

  tolvkit::testing::TempDir root_;
  DaemonRun::Folders folders_ = DaemonRun::foldersIn(root_);
  tolvkit::process::ScopedSigAction pipe_;
};

TEST_F(DaemonProgramTest, FreshStartServesAndStopsCleanlyOnSigterm) {
  // A stale socket file of an earlier run is replaced.
  tolvkit::testing::writeFile(folders_.socket, "stale");
  DaemonRun daemon(folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();

  struct stat st {};
  ASSERT_EQ(::stat(folders_.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  for (const char* made : {"", "/log", "/system-db.sqlite", "/log-db.sqlite", "/running"}) {
    EXPECT_TRUE(exists(folders_.workingSpace + made)) << made;
  }
  EXPECT_NE(daemon.stderrText().find("KorviBackup backup service start"), std::string::npos);
  EXPECT_NE(logText().find("service version: 3.5.0-0685"), std::string::npos);

  const Json::Value status = askJson(folders_.socket, R"({"action": "get_status"})");
  EXPECT_EQ(status["status"], 4097) << status.toStyledString();

  const auto stopAsked = Clock::now();
  const int exit = daemon.kill(SIGTERM);
  EXPECT_LT(Clock::now() - stopAsked, milliseconds(3500));
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  EXPECT_FALSE(exists(folders_.socket));
  EXPECT_FALSE(exists(folders_.workingSpace + "/running"));
  EXPECT_NE(daemon.stderrText().find("KorviBackup backup service stop"), std::string::npos);
}

// Start, a logout (which stops and restarts the worker threads from the main thread), stop: the run
// the ThreadSanitizer tree repeats on its own build of the program.
TEST_F(DaemonProgramTest, StartLogoutStopEndsCleanly) {
  DaemonRun daemon(folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  EXPECT_EQ(ask(folders_.socket, R"({"action": "logout"})").rc, 0);
  EXPECT_EQ(askJson(folders_.socket, R"({"action": "get_status"})")["status"], 4097);
  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon.stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 0) << daemon.stderrText();
  EXPECT_EQ(daemon.stderrText().find("ThreadSanitizer"), std::string::npos) << daemon.stderrText();
}

// What a client sends or withholds never ends the program: each row gets its answer or a closed
// connection, and the daemon serves the next.
TEST_F(DaemonProgramTest, AbusiveRequestsAreRefusedAndTheDaemonServesOn) {
  DaemonRun daemon(folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  struct Case {
    const char* name;
    std::string request;
    int rc;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"not JSON", "status?", -1, ""},
      {"no action", R"({"hello": 1})", 0, "null\n"},
      {"unknown action", R"({"action": "format_disk"})", 0, "null\n"},
      {"nested too deep", std::string(100000, '['), -1, ""},
      {"oversized", std::string(DomainIpc::kMaxMessageBytes + 16, ' '), -1, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = ask(folders_.socket, c.request);
    EXPECT_EQ(answer.rc, c.rc) << c.name;
    EXPECT_EQ(answer.text, c.reply) << c.name;
    EXPECT_EQ(askJson(folders_.socket, R"({"action": "get_status"})")["status"], 4097) << c.name;
  }
  EXPECT_NE(logText().find("faild to parse request >>> status?"), std::string::npos);
  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

// The socket is open to every local user; each request is served by its sender's rights, as the
// kernel reports them for a real second user.
TEST_F(DaemonProgramTest, ASecondUserIsServedByItsOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a second user (nobody, uid 65534)";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  DaemonRun daemon(folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  struct Case {
    const char* action;
    bool refused;
  };
  for (const Case& c : {Case{"get_status", false}, Case{"dump_auth", true}, Case{"backup_now", true}}) {
    const std::string request = std::string(R"({"action": ")") + c.action + "\"}";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const Answer answer = ask(folders_.socket, request);
      if (answer.rc != 0) ::_exit(3);
      ::_exit(answer.text.find("permission denied") != std::string::npos ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.refused ? 1 : 0) << c.action;
  }
}

// A working space that cannot be used ends start-up with 255 and leaves no socket behind, whether
// it fails before the socket exists (its path runs through a file) or after (it is a file).
TEST_F(DaemonProgramTest, AnUnusableWorkingSpaceEndsStartUpWith255AndNoSocket) {
  tolvkit::testing::writeFile(root_.file("plain"), "x");
  for (const std::string& workingSpace : {root_.file("plain") + "/ws", root_.file("plain")}) {
    DaemonRun::Folders folders = folders_;
    folders.workingSpace = workingSpace;
    DaemonRun daemon(folders);
    const int exit = daemon.awaitEnd(milliseconds(30000));
    ASSERT_TRUE(WIFEXITED(exit)) << workingSpace << " " << exit;
    EXPECT_EQ(WEXITSTATUS(exit), 255) << workingSpace;
    EXPECT_FALSE(exists(folders.socket)) << workingSpace;
  }
}

// A run that ended without stopping (kill -9) is counted at the next start; a stored service stop
// code stops the service again, while requests are still answered.
TEST_F(DaemonProgramTest, AKilledRunIsCountedAndAStoredStopCodeStopsTheService) {
  {
    DaemonRun first(folders_);
    ASSERT_TRUE(first.awaitServing()) << first.stderrText();
    first.kill(SIGKILL);
  }
  ASSERT_TRUE(exists(folders_.workingSpace + "/running"));
  {
    korvi::testing::SqlitePeer db(folders_.workingSpace + "/system-db.sqlite");
    db.exec("INSERT OR REPLACE INTO system_table VALUES ('abnormally_exit_times', 'abc');");
    db.exec("INSERT OR REPLACE INTO system_table VALUES ('service_stop_code', '9');");
  }
  DaemonRun second(folders_);
  ASSERT_TRUE(second.awaitServing()) << second.stderrText();
  EXPECT_NE(logText().find("running file still exist, previous service not end normally!!"), std::string::npos);
  const Json::Value status = askJson(folders_.socket, R"({"action": "get_status"})");
  EXPECT_EQ(status["status"], 61440) << status.toStyledString();
  EXPECT_EQ(status["content"]["error"]["code"], 9);
  const int exit = second.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  korvi::testing::SqlitePeer db(folders_.workingSpace + "/system-db.sqlite");
  EXPECT_EQ(db.rows("SELECT value FROM system_table WHERE key = 'abnormally_exit_times';"),
            std::vector<std::string>{"3"});
}

}  // namespace

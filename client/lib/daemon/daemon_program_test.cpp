// The daemon program itself, started as a real process on temporary folders.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/ipc/message_terminator.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/process/scoped_sig_action.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/nats_server.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/sanitizers.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/alert_relay_recorder.h>
#include <korvi-daemon/testing/daemon_run.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>

namespace {

using korvi::testing::DaemonRun;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tolvkit::testing::readFile;

constexpr uint32_t kNobody = 65534;
// A stop must not sleep through a worker's minute-long wait for the backup window. How fast the
// daemon stops is shown by client_daemon_bench: on a loaded machine a prompt stop takes seconds.
constexpr std::chrono::seconds kStopBound{20};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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

  // The Mac the daemon reads its facts from.
  tolvkit::testing::MacosStandin mac_;
  tolvkit::testing::TempDir root_;
  DaemonRun::Folders folders_ = DaemonRun::foldersIn(root_);
  tolvkit::process::ScopedSigAction pipe_;
};

TEST_F(DaemonProgramTest, FreshStartServesAndStopsCleanlyOnSigterm) {
  // A stale socket file of an earlier run is replaced.
  tolvkit::testing::writeFile(folders_.socket, "stale");
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();

  struct stat st {};
  ASSERT_EQ(::stat(folders_.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  for (const char* made : {"", "/log", "/system-db.sqlite", "/log-db.sqlite", "/running"}) {
    EXPECT_TRUE(exists(folders_.workingSpace + made)) << made;
  }
  EXPECT_NE(daemon.stderrText().find("KorviBackup backup service start"), std::string::npos);
  EXPECT_NE(daemon.stderrText().find("local request socket '" + folders_.socket + "'"), std::string::npos)
      << daemon.stderrText();
  EXPECT_NE(logText().find("service version: 3.5.0-0685"), std::string::npos);

  const Json::Value status = askJson(folders_.socket, R"({"action": "get_status"})");
  EXPECT_EQ(status["status"], 4097) << status.toStyledString();

  const auto stopAsked = Clock::now();
  const int exit = daemon.kill(SIGTERM);
  EXPECT_LT(Clock::now() - stopAsked, kStopBound);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  EXPECT_FALSE(exists(folders_.socket));
  EXPECT_FALSE(exists(folders_.workingSpace + "/running"));
  EXPECT_NE(daemon.stderrText().find("KorviBackup backup service stop"), std::string::npos);
}

// The socket's default name lies in the shared temporary folder, where any user may take it first: a folder
// another user made there is set aside as it was, and the daemon starts and serves on a socket of its own.
// What others must reach keeps its mode: the socket, the log folder and the working space above it.
TEST_F(DaemonProgramTest, AFolderAnotherUserMadeAtTheSocketsNameDoesNotStopTheStart) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const std::string shared = root_.file("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  folders_.socket = shared + "/backupd.sock";
  const std::string socket = folders_.socket;
  ASSERT_EQ(tolvkit::testing::runAsNobody([&] {
              if (::mkdir(socket.c_str(), 0755) != 0) return 1;
              tolvkit::testing::writeFile(socket + "/theirs", "theirs");
              return 0;
            }),
            0);

  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(askJson(socket, R"({"action": "get_status"})")["status"], 4097);
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(shared)) {
    if (entry.path().filename().string().rfind("backupd.sock.set-aside-", 0) == 0) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_EQ(::lstat((aside[0] + "/backupd.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, tolvkit::testing::kNobodyId);
  EXPECT_EQ(readFile(aside[0] + "/backupd.sock/theirs"), "theirs");
  ASSERT_EQ(::stat((folders_.workingSpace + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(folders_.workingSpace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

// The socket's folder is a fixed name in the shared temporary folder. A user who takes that name, and the
// socket's within it, again and again while the daemon starts neither stops the start nor holds the folder: it
// is root's, 0755, with a socket of 0666 in it, and a plain user's program reaches the daemon there.
TEST_F(DaemonProgramTest, AUserRacingForTheSocketsNamesNeitherStopsTheStartNorKeepsOthersOut) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const std::string shared = root_.file("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string folder = shared + "/tolvern-backupd";
  folders_.socket = folder + "/backupd.sock";
  const std::string socket = folders_.socket;
  tolvkit::testing::NobodyLoop race([&] {
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);
    ::mkdir(socket.c_str(), 0777);
  });

  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  EXPECT_EQ(race.stop(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(tolvkit::testing::runAsNobody([&] {
              const Answer answer = ask(socket, R"({"action": "get_status"})");
              return answer.rc == 0 && Helper::fromJsonString(answer.text)["status"] == 4097 ? 0 : 1;
            }),
            0);

  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0);
}

// With --log-stderr (which every run here passes) standard error carries every line of the log, in
// the log's own form and order: the start-up, a request's lines and the stop.
TEST_F(DaemonProgramTest, StandardErrorCarriesEveryLineOfTheLog) {
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  EXPECT_EQ(askJson(folders_.socket, R"({"action": "get_status", "log_id": 0})")["status"], 4097);
  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << daemon.stderrText();

  const std::string log = logText();
  for (const char* line : {"service version: 3.5.0-0685", R"(recieve msg >>> {"action":"get_status","log_id":0})",
                           "SystemDB has been deinitialzed"}) {
    ASSERT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  const std::string copy = daemon.stderrText();
  std::istringstream lines(log);
  size_t at = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t found = copy.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << copy;
    at = found + line.size() + 1;
  }
}

// Where nothing is wrong (no account, no session events, no named root volume on many machines), a
// start and a restart on the same working space log nothing above information, in any log file or on
// standard error.
TEST_F(DaemonProgramTest, ACleanStartAndRestartLogNoErrorOrWarning) {
  for (const char* run : {"first start", "restart"}) {
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
    ASSERT_TRUE(daemon.awaitServing()) << run << "\n" << daemon.stderrText();
    const int exit = daemon.kill(SIGTERM);
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << run << " " << exit << daemon.stderrText();

    std::vector<std::pair<std::string, std::string>> texts = {{"standard error", daemon.stderrText()}};
    for (const auto& entry : std::filesystem::directory_iterator(folders_.workingSpace + "/log")) {
      if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), readFile(entry.path().string()));
    }
    for (const auto& [name, text] : texts) {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        for (const char* tag : {"[ERROR]", "[WARNIN]", "Exception Class"}) {
          EXPECT_EQ(line.find(tag), std::string::npos) << run << ", " << name << ": " << line;
        }
      }
    }
  }
}

// Start, a logout (which stops and restarts the worker threads from the main thread), stop: the run
// the ThreadSanitizer tree repeats on its own build of the program.
TEST_F(DaemonProgramTest, StartLogoutStopEndsCleanly) {
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  EXPECT_EQ(ask(folders_.socket, R"({"action": "logout"})").rc, 0);
  EXPECT_EQ(askJson(folders_.socket, R"({"action": "get_status"})")["status"], 4097);
  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon.stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 0) << daemon.stderrText();
  EXPECT_EQ(daemon.stderrText().find("ThreadSanitizer"), std::string::npos) << daemon.stderrText();
}

// A log-out the login window announces (root posts it on the Mac's behalf) becomes, once its 15 s
// have passed, the system event that queues the backup of a policy triggered by log-offs.
TEST_F(DaemonProgramTest, APostedLogoutTriggersThePolicysBackup) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon serves these requests to an administrator (root) only
  std::filesystem::create_directories(folders_.workingSpace);
  ASSERT_EQ(SystemDB::initialize(folders_.workingSpace + "/system-db.sqlite"), 0);
  BackupPolicy policy;
  policy.policy_id = 4711;
  policy.policy_name = "On log-out";
  policy.schedule_setting_type = SCHEDULE_SETTING_EVENT;
  policy.sched_content = R"({"event":{"types":[2]}})";
  EXPECT_EQ(SystemDB::updateBackupPolicies({policy}), 0);
  SystemDB::destroy();
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  ASSERT_TRUE(tolvkit::testing::eventually([&] {
    return logText().find("monitor runloop start") != std::string::npos;
  })) << logText();
  const CmdResult post = Executor().executeCmd(
      Command::program({"notifyutil", "-p", "com.apple.system.loginwindow.logoutNoReturn"}), 1, 0, true, false);
  ASSERT_EQ(post.exitCode, 0) << post.output;
  EXPECT_TRUE(tolvkit::testing::eventually([&] {
    return logText().find("Task On log-out '4711' system event: 2 triggered") != std::string::npos;
  })) << logText();
  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon.stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 0) << daemon.stderrText();
  EXPECT_NE(logText().find("monitor runloop stop"), std::string::npos);
}

// What a client sends or withholds never ends the program: each row gets its answer or a closed
// connection, and the daemon serves the next.
TEST_F(DaemonProgramTest, AbusiveRequestsAreRefusedAndTheDaemonServesOn) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon serves these requests to an administrator (root) only
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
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
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to run a client as a second user (nobody, uid 65534)
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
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

// A second user who could write in an older release's log folder plants links of its own at the daemon's
// file names before a start, then sends an action it may not run with a line break and a megabyte: the
// folder is set aside with nothing it planted written, and its refusal is one capped line of a log only
// root can read.
TEST_F(DaemonProgramTest, ASecondUserCanNeitherRedirectNorFillNorForgeTheLog) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to run a client as a second user (nobody, uid 65534)
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const std::string logFolder = folders_.workingSpace + "/log";
  std::filesystem::create_directories(logFolder);
  ASSERT_EQ(::chmod(logFolder.c_str(), 01777), 0);
  const std::string mine = logFolder + "/mine";
  const std::vector<std::string> names = {"log.txt", "timestamp", "network_info.txt", "cmd_runner.txt"};
  ASSERT_EQ(tolvkit::testing::runAsNobody([&] {
              tolvkit::testing::writeFile(mine, "user");
              for (const auto& name : names) {
                if (::link(mine.c_str(), (logFolder + "/" + name).c_str()) != 0) return 1;
              }
              return 0;
            }),
            0);
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  // The megabyte is refused unread (beyond what this user may send); the same action within the
  // size is read, refused, and its name logged capped and escaped.
  const std::string forged = R"({"action": "no_such_action\n2026/01/01 00:00:00 +0000 [INFO] forged line)";
  for (const size_t padding : {size_t{1} << 20, size_t{1} << 14}) {
    const std::string request = forged + std::string(padding, 'z') + "\"}";
    EXPECT_EQ(tolvkit::testing::runAsNobody([&] {
                const Answer answer = ask(folders_.socket, request);
                return answer.rc == 0 && answer.text.find("permission denied") != std::string::npos ? 0 : 1;
              }),
              0)
        << padding;
  }
  const int exit = daemon.kill(SIGTERM);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folders_.workingSpace)) {
    if (entry.path().filename().string().rfind("log.set-aside-", 0) == 0) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0] + "/log/mine"), "user");
  // Root's and private as it went aside: whoever kept it open adds nothing to it.
  struct stat old {};
  ASSERT_EQ(::lstat((aside[0] + "/log").c_str(), &old), 0);
  EXPECT_EQ(old.st_uid, 0u);
  EXPECT_EQ(old.st_mode & 07777, 0700u);
  const std::string log = logText();
  EXPECT_NE(log.find("Permission denied: uid 65534"), std::string::npos);
  EXPECT_NE(log.find("no_such_action\\n2026/01/01"), std::string::npos);
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 +0000 [INFO] forged"), std::string::npos);
  EXPECT_EQ(log.find(std::string(300, 'z')), std::string::npos);
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(::lstat((logFolder + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// A socket connected to `path` and nothing sent; -1 when the connection fails.
int connectSilently(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the daemon closed `fd` (it never writes to a connection that sent nothing).
bool closedByDaemon(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// An unprivileged user holding ten silent connections, reopening each as it is dropped, starves
// nobody: the two past its cap are closed at accept, and another user's request is answered while
// the silent connections it opened first are still open.
TEST_F(DaemonProgramTest, SilentConnectionsOfOneUserNeitherStarveOthersNorPassTheirCap) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to run a client as a second user (nobody, uid 65534)
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  int holderExit = -1;
  std::thread holder([&] {
    holderExit = tolvkit::testing::runAsNobody([&] {
      constexpr size_t kHeld = 10;
      std::vector<int> fds;
      for (size_t i = 0; i < kHeld; ++i) fds.push_back(connectSilently(folders_.socket));
      std::vector<bool> closed(kHeld);
      const bool capped = tolvkit::testing::eventually([&] {
        for (size_t i = 0; i < kHeld; ++i) closed[i] = fds[i] < 0 || closedByDaemon(fds[i]);
        return closed[kHeld - 2] || closed[kHeld - 1] || closed[0];
      });
      // Closed at accept: the last two, before any of the first eight could reach its bound.
      const bool cappedFirst = capped && !closed[0] && tolvkit::testing::eventually([&] {
                                 return closedByDaemon(fds[kHeld - 2]) && closedByDaemon(fds[kHeld - 1]);
                               });
      const char word = cappedFirst ? 'c' : 'x';
      if (::write(ready[1], &word, 1) != 1) return 3;
      std::vector<bool> original(kHeld, true);
      pollfd parent{done[0], POLLIN, 0};
      while (::poll(&parent, 1, 5) == 0) {
        for (size_t i = 0; i < kHeld; ++i) {
          if (fds[i] >= 0 && !closedByDaemon(fds[i])) continue;
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = connectSilently(folders_.socket);
          original[i] = false;
        }
      }
      for (size_t i = 0; i < kHeld; ++i) {
        if (original[i] && !closedByDaemon(fds[i])) return 0;
      }
      return 2;
    });
  });
  char word = 0;
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  EXPECT_EQ(word, 'c');
  auto status = std::async(std::launch::async, [&] { return ask(folders_.socket, R"({"action": "get_status"})"); });
  EXPECT_TRUE(
      tolvkit::testing::eventually([&] { return status.wait_for(milliseconds(0)) == std::future_status::ready; }));
  ASSERT_EQ(::write(done[1], "d", 1), 1);
  holder.join();
  EXPECT_EQ(holderExit, 0) << "2: every silent connection opened first was dropped before the answer came";
  EXPECT_EQ(status.get().rc, 0);
  for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  daemon.kill(SIGTERM);
}

// A user who may run only the actions anyone may run sends short requests: a 4 MiB one is refused
// as beyond its rights without being parsed, and no log line holds it.
TEST_F(DaemonProgramTest, AnUnprivilegedUsersOversizedRequestIsRefusedUnparsed) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to run a client as a second user (nobody, uid 65534)
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  const std::string request =
      R"({"action": "get_status", "padding": ")" + std::string(DomainIpc::kMaxMessageBytes - 64, 'q') + "\"}";
  EXPECT_EQ(tolvkit::testing::runAsNobody([&] {
              const Answer answer = ask(folders_.socket, request);
              return answer.rc == 0 && answer.text.find("permission denied") != std::string::npos ? 0 : 1;
            }),
            0);
  // Still serving.
  EXPECT_EQ(askJson(folders_.socket, R"({"action": "get_status"})")["status"], 4097);
  daemon.kill(SIGTERM);
  const std::string log = logText();
  EXPECT_NE(log.find("over the size its rights allow"), std::string::npos) << log;
  EXPECT_EQ(log.find("qqqqqqqqqqqqqqqq"), std::string::npos);
}

// The resident size of process `pid` in KiB, or -1.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// An administrator's request of megabytes and many values is served, and the memory it took is
// given back.
TEST_F(DaemonProgramTest, ALargeRequestIsServedAndItsMemoryGivenBack) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon serves these requests to an administrator (root) only
  // A sanitizer's allocator keeps freed blocks in its own quarantine, out of the C library's reach: what the daemon
  // gives back cannot show in its resident size there, so such a tree checks only that the request is served.
  constexpr bool kResidentSizeTells = !tolvkit::testing::kAddressSanitizer && !tolvkit::testing::kThreadSanitizer;
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
  const std::string small = R"({"action": "get_status"})";
  EXPECT_EQ(askJson(folders_.socket, small)["status"], 4097);
  const long before = residentKiB(daemon.pid());
  // Many values: what the reader builds of them is spread over the heap, not one block of its own.
  std::string values;
  for (int i = 0; i < 60000; ++i) values += R"("value of a padding entry",)";
  const std::string large = R"({"action": "get_status", "padding": [)" + values + "0]}";
  EXPECT_EQ(askJson(folders_.socket, large)["status"], 4097);
  // Answered only once the turn of the large one is over.
  EXPECT_EQ(askJson(folders_.socket, small)["status"], 4097);
  const long after = residentKiB(daemon.pid());
  ASSERT_GT(before, 0);
  if (kResidentSizeTells) {
    EXPECT_LT(after - before, 2048) << "KiB before " << before << ", after " << after;
  }
  daemon.kill(SIGTERM);
}

// The daemon's facts are those the Mac's own tools print, read once at start-up.
TEST_F(DaemonProgramTest, StartUpReadsTheMachinesFactsFromItsTools) {
  struct Case {
    std::string architecture;
    std::string osVersion;
  };
  for (const Case& c : {Case{"ARM64", "13.4.1-x64-arm"}, Case{"X86_64", "13.4.1-x64-intel"}}) {
    Json::Value world = mac_.world();
    world["system"]["os_version"] = "13.4.1";
    world["system"]["architecture"] = c.architecture;
    mac_.setWorld(world);
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
    ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
    const Json::Value reply =
        askJson(folders_.socket, R"({"action": "get_privilege_status", "sub_action": "get_os_version"})");
    EXPECT_EQ(reply["os_version"], c.osVersion) << reply.toStyledString();
    const int exit = daemon.kill(SIGTERM);
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << daemon.stderrText();
  }
}

// Once signed in, start-up copies the extension bundle that ships with the app into the working space and loads it
// with the world's kextload: with the built device host in the bundle the host starts and the extension reports
// loaded, and the user is told nothing of it; without one the user is told once (12). On this macOS 13 with an
// unreadable privacy database the Full Disk Access notice (11) goes out in the same delivery either way: its
// delivery shows that a 12 had its chance.
TEST_F(DaemonProgramTest, StartUpLoadsTheShippedExtensionOrTellsTheUser) {
  const std::string reason = korvi::kext::testing::hostCannotRunReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  Json::Value world = mac_.world();
  world["system"]["os_version"] = "13.4.1";
  mac_.setWorld(world);
  const std::string tcc = mac_.root() + "/Library/Application Support/com.apple.TCC/TCC.db";
  std::filesystem::create_directories(std::filesystem::path(tcc).parent_path());
  tolvkit::testing::writeFile(tcc, "not a database");
  const std::string bundle = mac_.root() + "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext";
  std::filesystem::create_directories(bundle);
  tolvkit::testing::writeFile(bundle + "/Info.plist", "shipped v2");
  const korvi::testing::AlertRelayRecorder relay(mac_.root());
  ASSERT_EQ(::chown(relay.console().c_str(), kNobody, kNobody), 0);

  struct Case {
    const char* name;
    bool host;
    std::vector<int> delivered;
  };
  for (const Case& c : {Case{"no host in the bundle", false, {12, 11}}, Case{"the built host", true, {11}}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(relay.output());
    std::unique_ptr<korvi::kext::testing::StandinExtension> extension;
    if (c.host) {
      extension =
          std::make_unique<korvi::kext::testing::StandinExtension>(bundle, KORVI_KEXTHOST_PROGRAM, root_.path());
    }
    const tolvkit::testing::TempDir run;
    DaemonRun::Folders folders = DaemonRun::foldersIn(run);
    folders.resources = folders_.resources;
    std::filesystem::create_directories(folders.workingSpace);
    tolvkit::testing::writeFile(folders.workingSpace + "/authCheck", "");
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
    ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();

    const Json::Value delivery = relay.report();
    ASSERT_EQ(delivery["args"].size(), 1u) << delivery.toStyledString();
    const Json::Value request = korvi::testing::jsonOf(delivery["args"][0].asString());
    std::vector<int> types;
    for (const Json::Value& n : request["notifications"]) types.push_back(n["type"].asInt());
    EXPECT_EQ(types, c.delivered) << request.toStyledString();
    const Json::Value status =
        askJson(folders.socket, R"({"action": "get_privilege_status", "sub_action": "get_kext_status"})");
    EXPECT_TRUE(status["prepare_complete"].asBool()) << status.toStyledString();
    EXPECT_EQ(status["bundle_loaded"].asBool(), c.host) << status.toStyledString();
    EXPECT_EQ(tolvkit::testing::readFile(folders.workingSpace + "/KorviBackupKextV2.kext/Info.plist"), "shipped v2");
    const int exit = daemon.kill(SIGTERM);
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << daemon.stderrText();
  }
}

TEST_F(DaemonProgramTest, AMachineWhoseFactsCannotBeReadEndsStartUpWith255) {
  mac_.addFault("sysctl", {"-n", "hw.model"}, 1, "", "sysctl: unknown oid 'hw.model'\n");
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  const int exit = daemon.awaitEnd(milliseconds(60000));
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon.stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 255) << daemon.stderrText();
  EXPECT_NE(daemon.stderrText().find("get hw.model failed"), std::string::npos) << daemon.stderrText();
  EXPECT_NE(daemon.stderrText().find("initialize DeviceInfo failed"), std::string::npos) << daemon.stderrText();
  EXPECT_FALSE(exists(folders_.socket));
}

// A working space that cannot be used ends start-up with 255 and leaves no socket behind, whether
// its path runs through a file or it is a file.
TEST_F(DaemonProgramTest, AnUnusableWorkingSpaceEndsStartUpWith255AndNoSocket) {
  tolvkit::testing::writeFile(root_.file("plain"), "x");
  for (const std::string& workingSpace : {root_.file("plain") + "/ws", root_.file("plain")}) {
    DaemonRun::Folders folders = folders_;
    folders.workingSpace = workingSpace;
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
    const int exit = daemon.awaitEnd(milliseconds(30000));
    ASSERT_TRUE(WIFEXITED(exit)) << workingSpace << " " << exit;
    EXPECT_EQ(WEXITSTATUS(exit), 255) << workingSpace;
    EXPECT_FALSE(exists(folders.socket)) << workingSpace;
  }
}

// One daemon serves a working space: a second one started on it, on the first's socket or another, says which daemon
// serves it and ends with 255 without touching the first's socket; once the first is killed (kill -9), a daemon starts
// on it again.
TEST_F(DaemonProgramTest, ASecondDaemonOnTheWorkingSpaceRefusesAndSaysWhoServesIt) {
  DaemonRun first(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(first.awaitServing()) << first.stderrText();
  struct stat lock {};
  ASSERT_EQ(::stat((folders_.workingSpace + "/daemon.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 077, 0u) << "another user who opens it can keep every daemon from starting";
  for (const std::string& socket : {folders_.socket, root_.file("second.sock")}) {
    DaemonRun::Folders folders = folders_;
    folders.socket = socket;
    folders.stderrFile = root_.file("second-stderr.txt");
    DaemonRun second(KORVI_DAEMON_PROGRAM, folders);
    const int exit = second.awaitEnd(milliseconds(30000));
    ASSERT_TRUE(WIFEXITED(exit)) << socket << " " << exit << second.stderrText();
    EXPECT_EQ(WEXITSTATUS(exit), 255) << socket;
    EXPECT_NE(second.stderrText().find("another daemon (pid " + std::to_string(first.pid()) +
                                       ") serves the working space '" + folders_.workingSpace + "'"),
              std::string::npos)
        << second.stderrText();
    EXPECT_EQ(askJson(folders_.socket, R"({"action": "get_status"})")["status"], 4097) << socket;
    EXPECT_FALSE(exists(root_.file("second.sock")));
  }
  first.kill(SIGKILL);
  DaemonRun again(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(again.awaitServing()) << again.stderrText();
  const int exit = again.kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << again.stderrText();
}

// A lock file an older release left open to others (0644), locked by another user on a descriptor opened then, stops
// no daemon: the daemon takes a new file of its own, open to no one else, and still excludes a second daemon.
TEST_F(DaemonProgramTest, ALockFileLeftOpenToOthersAndHeldByAnotherUserStopsNoStart) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the holder is another user
  const std::string lockFile = folders_.workingSpace + "/daemon.lock";
  std::filesystem::create_directories(folders_.workingSpace);
  for (const std::string& folder : {root_.path(), folders_.workingSpace}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  tolvkit::testing::writeFile(lockFile, "");
  ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
  struct stat old {};
  ASSERT_EQ(::stat(lockFile.c_str(), &old), 0);
  tolvkit::testing::NobodyHolder holder({lockFile}, {lockFile});

  DaemonRun first(KORVI_DAEMON_PROGRAM, folders_);
  ASSERT_TRUE(first.awaitServing()) << first.stderrText();
  struct stat lock {};
  ASSERT_EQ(::stat(lockFile.c_str(), &lock), 0);
  EXPECT_NE(lock.st_ino, old.st_ino);
  EXPECT_EQ(lock.st_mode & 077, 0u);
  DaemonRun::Folders folders = folders_;
  folders.socket = root_.file("second.sock");
  folders.stderrFile = root_.file("second-stderr.txt");
  DaemonRun second(KORVI_DAEMON_PROGRAM, folders);
  const int exit = second.awaitEnd(milliseconds(30000));
  ASSERT_TRUE(WIFEXITED(exit)) << exit << second.stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 255);
  EXPECT_NE(second.stderrText().find("another daemon (pid " + std::to_string(first.pid()) + ")"), std::string::npos)
      << second.stderrText();
  const int stopped = first.kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << first.stderrText();
}

// A working space of root's that others could write is closed to their writes before anything goes in, and the
// daemon says so; one of another user's stops the start with one line naming it.
TEST_F(DaemonProgramTest, AWorkingSpaceOthersCanWriteIsClosedToThemOrRefused) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a working space of another user
  std::filesystem::create_directories(folders_.workingSpace);
  ASSERT_EQ(::chmod(folders_.workingSpace.c_str(), 0777), 0);
  {
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
    ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
    struct stat st {};
    ASSERT_EQ(::stat(folders_.workingSpace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(daemon.stderrText().find("the working space '" + folders_.workingSpace +
                                       "' was open to other users' writes (mode 0777); made it 0755"),
              std::string::npos)
        << daemon.stderrText();
    const int exit = daemon.kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << daemon.stderrText();
  }
  DaemonRun::Folders folders = folders_;
  folders.workingSpace = root_.file("theirs");
  folders.stderrFile = root_.file("theirs-stderr.txt");
  ASSERT_EQ(::mkdir(folders.workingSpace.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folders.workingSpace.c_str(), kNobody, kNobody), 0);
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
  const int exit = daemon.awaitEnd(milliseconds(30000));
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon.stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 255);
  EXPECT_NE(daemon.stderrText().find("the working space '" + folders.workingSpace + "' belongs to user 65534"),
            std::string::npos)
      << daemon.stderrText();
  EXPECT_FALSE(exists(folders.socket));
  EXPECT_FALSE(exists(folders.workingSpace + "/daemon.lock"));
}

// While the working space was open to others, another user could put links and files of theirs at the names root
// writes and trusts. Each is set aside as it was before anything there is read or written: no file a link leads to
// is touched, and nothing they wrote is taken as the daemon's (a cipher key that stops the start, a `running` file
// that counts a killed run, databases they could read).
TEST_F(DaemonProgramTest, WhatAnotherUserPutInAnOpenWorkingSpaceIsSetAsideUnusedAndUntouched) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // another user's links and files
  const char* const names[] = {"service-status", "running", "config.txt", "system-db.sqlite", "log-db.sqlite"};
  // What root-only files and nobody's files at those names hold: a start that took it as its config ends with 255.
  const std::string planted = "credential_cipher_key=01020z04\n";
  for (const bool asLinks : {true, false}) {
    SCOPED_TRACE(asLinks ? "links to root's private files" : "another user's files");
    tolvkit::testing::TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    DaemonRun::Folders folders = DaemonRun::foldersIn(root);
    folders.resources = folders_.resources;
    const std::string targets = root.file("targets");
    ASSERT_EQ(::mkdir(targets.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folders.workingSpace.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folders.workingSpace.c_str(), 0777), 0);
    for (const char* name : names) {
      const std::string target = targets + "/" + name;
      if (asLinks) {
        tolvkit::testing::writeFile(target, planted);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
      }
      const std::string at = folders.workingSpace + "/" + name;
      ASSERT_EQ(tolvkit::testing::runAsNobody([&] {
                  if (asLinks) return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1;
                  std::ofstream out(at);
                  out << planted;
                  return out.good() ? 0 : 1;
                }),
                0)
          << name;
    }
    DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders);
    ASSERT_TRUE(daemon.awaitServing()) << daemon.stderrText();
    const int exit = daemon.kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << daemon.stderrText();
    EXPECT_EQ(readFile(folders.workingSpace + "/log/log.txt").find("previous service not end normally"),
              std::string::npos);
    for (const char* name : names) {
      SCOPED_TRACE(name);
      struct stat st {};
      if (asLinks) {
        const std::string target = targets + "/" + name;
        EXPECT_EQ(readFile(target), planted);
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      }
      // Set aside as it was, never followed: the link or the file the other user made.
      std::string asideEntry;
      for (const auto& entry : std::filesystem::directory_iterator(folders.workingSpace)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName.rfind(std::string(name) + ".set-aside-", 0) == 0) asideEntry = entry.path().string() + "/" + name;
      }
      ASSERT_FALSE(asideEntry.empty()) << daemon.stderrText();
      EXPECT_NE(daemon.stderrText().find("set aside '" + folders.workingSpace + "/" + name + "'"), std::string::npos)
          << daemon.stderrText();
      EXPECT_NE(
          readFile(folders.workingSpace + "/log/log.txt").find("set aside '" + folders.workingSpace + "/" + name + "'"),
          std::string::npos);
      ASSERT_EQ(::lstat(asideEntry.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(S_ISLNK(st.st_mode), asLinks);
      if (!asLinks) {
        EXPECT_EQ(readFile(asideEntry), planted);
      }
    }
    // What the daemon made in their place is its own.
    struct stat status {};
    ASSERT_EQ(::lstat((folders.workingSpace + "/service-status").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(readFile(folders.workingSpace + "/service-status"), "running");
  }
}

// A run that ended without stopping (kill -9) is counted at the next start; a stored service stop
// code stops the service again, while requests are still answered.
TEST_F(DaemonProgramTest, AKilledRunIsCountedAndAStoredStopCodeStopsTheService) {
  {
    DaemonRun first(KORVI_DAEMON_PROGRAM, folders_);
    ASSERT_TRUE(first.awaitServing()) << first.stderrText();
    first.kill(SIGKILL);
  }
  ASSERT_TRUE(exists(folders_.workingSpace + "/running"));
  {
    korvi::testing::SqlitePeer db(folders_.workingSpace + "/system-db.sqlite");
    db.exec("INSERT OR REPLACE INTO system_table VALUES ('abnormally_exit_times', 'abc');");
    db.exec("INSERT OR REPLACE INTO system_table VALUES ('service_stop_code', '9');");
  }
  DaemonRun second(KORVI_DAEMON_PROGRAM, folders_);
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

constexpr char kServiceHost[] = "backup.us.korvi.example";
constexpr char kUpgradePath[] = "/agent-api/v1/upgrade-info";
constexpr char kDevicePath[] = "/agent-backup/v1/device/345";
constexpr char kPackagePath[] = "/files/agent.pkg";
constexpr char kPackage[] = "installer package bytes";

bool waitFor(const std::function<bool()>& done, milliseconds bound) {
  return tolvkit::testing::eventually(done, bound);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The daemon signed in as device 345: its stored connection, channel settings and key, its cloud
// calls sent to one stand-in (shared by the suite) under the service's own host name with the
// stand-in's CA as the trusted one, the notification channel at the address config.txt names, and
// the installer stand-in first on its PATH, logging each run.
class ConnectedDaemonTest : public DaemonProgramTest {
 protected:
  static void SetUpTestSuite() {
    tolvkit::testing::CloudStandin::Options options;
    options.certHosts = {"127.0.0.1", kServiceHost};
    cloud_ = new tolvkit::testing::CloudStandin(options);
    const auto keys = KorviTolvern::Crypto::GenerateRSAKey();
    key_ = new std::string(keys.first);
    publicKey_ = new std::string(keys.second);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete key_;
    key_ = nullptr;
    delete publicKey_;
    publicKey_ = nullptr;
  }

  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    std::filesystem::copy_file(cloud_->caFile(), folders_.resources + "/certs.pem");
    std::filesystem::create_directories(folders_.workingSpace);
    storeConnection();
    // Unique per run: the download folder is shared by every daemon on the machine.
    installerName_ = "KorviAgent-" + std::to_string(::getpid()) + ".pkg";
    pointChannelAt(tolvkit::testing::unusedLoopbackPort());
  }
  void TearDown() override {
    for (const std::string& run : installerRuns()) {
      const std::string open = "[-pkg][";
      const size_t end = run.find(']', open.size());
      if (run.rfind(open, 0) == 0 && end != std::string::npos) {
        removeDownload(run.substr(open.size(), end - open.size()));
      }
    }
    removeDownload("/tmp/" + installerName_);
  }

  void pointChannelAt(int port) {
    tolvkit::testing::writeFile(folders_.workingSpace + "/config.txt",
                                "korvi_notify_address=127.0.0.1:" + std::to_string(port) + "\n");
  }

  // The service expects `build`; its package is kPackage behind the service's host with `checksum`.
  void offer(const std::string& build, const std::string& checksum) {
    const std::string data = R"({"version":{"build_number":")" + build + R"("},"installer":{"name":")" +
                             installerName_ + R"(","url":"https://)" + kServiceHost + kPackagePath +
                             R"(","checksum":")" + checksum + R"("}})";
    cloud_->script(tolvkit::testing::CloudStandin::replyRule(kUpgradePath, 200, R"({"data":)" + data + "}"));
    cloud_->script(tolvkit::testing::CloudStandin::replyRule(kPackagePath, 200, kPackage));
  }

  std::unique_ptr<DaemonRun> start() {
    const char* path = std::getenv("PATH");
    return std::make_unique<DaemonRun>(
        KORVI_DAEMON_PROGRAM, folders_, std::vector<std::string>{"--connect-to", cloud_->connectTo(kServiceHost)},
        std::vector<std::pair<std::string, std::string>>{
            {"PATH", std::string(KORVI_INSTALLER_STANDIN) + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"KORVI_INSTALLER_LOG", installerLog_}});
  }

  // One line per run of the installer stand-in: its arguments, each in brackets.
  std::vector<std::string> installerRuns() const {
    std::vector<std::string> runs;
    std::istringstream lines(exists(installerLog_) ? readFile(installerLog_) : "");
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
    return runs;
  }

  // The bodies of the device's PATCH requests that set `member` alone: the updater's version
  // report ("version_number") or the channel's device-name update ("device_name"); the routine
  // job reports both among other facts.
  static std::vector<std::string> deviceReports(const std::string& member) {
    std::vector<std::string> bodies;
    for (const Json::Value& record : cloud_->requests(kDevicePath)) {
      const std::string body = record["body"].asString();
      const Json::Value members = Helper::fromJsonString(body);
      if (record["method"].asString() == "PATCH" && members.size() == 1 && members.isMember(member)) {
        bodies.push_back(body);
      }
    }
    return bodies;
  }

  static std::string upperMd5(const std::string& data) {
    std::string hash = AgentBackup::Utility::Crypto::HashMD5(data);
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
  }

  // The device's private key, stored as a daemon whose credential cipher key is `cipherKey` does.
  void storePrivateKey(const std::string& cipherKey) {
    ASSERT_EQ(SystemDB::initialize(folders_.workingSpace + "/system-db.sqlite"), 0);
    CredentialStoreService& credentials = CredentialStoreService::getInstance();
    credentials.initialize(new Base64BlowfishCipher(cipherKey), new Cache::SystemDBStore);
    EXPECT_EQ(credentials.set("private_key", *key_), 0);
    credentials.initialize(new NoCipher, new Cache::MemoryStore);
    SystemDB::destroy();
  }

  // The device's private key stored under the cipher key the configuration names, its public key known to the
  // service, and a newer build offered: a start then reports its version in a signed request.
  void storeWithCipherKey() {
    const std::string config = folders_.workingSpace + "/config.txt";
    tolvkit::testing::writeFile(config, readFile(config) + "credential_cipher_key=0102a3ff\n");
    storePrivateKey(std::string("\x01\x02\xa3\xff", 4));
    cloud_->addPublicKey(*publicKey_);
    offer("685", upperMd5(kPackage));
  }

  // The version is reported, every device request signed with the stored key.
  static void expectSignedReports(DaemonRun& daemon) {
    ASSERT_TRUE(waitFor([] { return !deviceReports("version_number").empty(); }, milliseconds(60000)))
        << daemon.stderrText();
    for (const Json::Value& record : cloud_->requests(kDevicePath)) {
      EXPECT_EQ(record["signature"].asString(), "valid") << record.toStyledString();
    }
  }

  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  static inline std::string* key_ = nullptr;
  static inline std::string* publicKey_ = nullptr;
  std::string installerLog_ = root_.file("installer-runs.txt");
  std::string installerName_;

 private:
  void storeConnection() {
    ASSERT_EQ(SystemDB::initialize(folders_.workingSpace + "/system-db.sqlite"), 0);
    ConnectionInfo info;
    info.device_id = 345;
    info.main_account_id = "12";
    info.token = "agent-token";
    EXPECT_EQ(SystemDB::addConnection(info, Korvi::Http::ProxyInfo()), 0);
    EXPECT_EQ(SystemDB::setConfig(Cache::KVService::KEY_ID, "access-1"), 0);
    EXPECT_EQ(SystemDB::setConfig(Cache::KVService::KEY_NATIVE_LOGIN, "1"), 0);
    EXPECT_EQ(SystemDB::setConfig(Cache::KVService::KEY_AUTH_FORK, "0"), 0);
    SystemDB::destroy();
    storePrivateKey(g_encChalleng);
  }
  // A download of this test's; a folder made for it alone goes with it.
  static void removeDownload(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder != "/tmp" && folder.parent_path() == "/tmp") std::filesystem::remove_all(folder, ignored);
  }
};

// At start-up a newer build is downloaded through the service's host, its upper-case checksum
// matches and the installer runs once, detached, with the package; then the workers run the
// periodic jobs, the notification channel connects to a real nats-server, and SIGTERM while it
// long-polls ends the program cleanly within the bound.
TEST_F(ConnectedDaemonTest, ANewerBuildIsInstalledThenTheChannelLongPollsUntilSigterm) {
  TOLVKIT_SKIP_UNLESS(Need::kNatsServer);
  const std::filesystem::path standin = std::filesystem::path(cloud_->caFile()).parent_path();
  tolvkit::testing::NatsServer::Options natsOptions;
  natsOptions.certFile = standin / "server-cert.pem";
  natsOptions.keyFile = standin / "server-key.pem";
  tolvkit::testing::NatsServer nats(natsOptions);
  pointChannelAt(nats.port());
  offer("686", upperMd5(kPackage));

  const auto daemon = start();
  ASSERT_TRUE(
      waitFor([&] { return contains(logText(), "Long poll connected to Korvi notify service"); }, milliseconds(60000)))
      << daemon->stderrText();
  ASSERT_TRUE(waitFor([&] { return !installerRuns().empty(); }, milliseconds(60000)));
  const std::vector<std::string> runs = installerRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::string open = "[-pkg][";
  const std::string close = "][-target][/]";
  ASSERT_TRUE(runs[0].rfind(open, 0) == 0 && runs[0].ends_with(close)) << runs[0];
  const std::string package = runs[0].substr(open.size(), runs[0].size() - open.size() - close.size());
  EXPECT_TRUE(package.ends_with("/" + installerName_)) << package;
  EXPECT_EQ(readFile(package), kPackage);
  EXPECT_EQ(cloud_->requests(kPackagePath).size(), 1u);
  EXPECT_TRUE(deviceReports("version_number").empty());

  // The channel's first pass ends with the device update; it then long-polls in one-second waits.
  ASSERT_TRUE(waitFor([] { return !deviceReports("device_name").empty(); }, milliseconds(60000)));
  // The workers take the periodic jobs and the channel's pull on their own threads, in their own time.
  for (const char* job : {"LongPollHandler", "HealthCheckHandler", "GetRunningTaskResultHandler", "BackupWindowHandler",
                          "PullEventHandler"}) {
    EXPECT_TRUE(waitFor([&] { return contains(logText(), job); }, milliseconds(60000))) << job;
  }
  const auto stopAsked = Clock::now();
  const int exit = daemon->kill(SIGTERM);
  EXPECT_LT(Clock::now() - stopAsked, kStopBound);
  ASSERT_TRUE(WIFEXITED(exit)) << exit << daemon->stderrText();
  EXPECT_EQ(WEXITSTATUS(exit), 0);
  EXPECT_TRUE(contains(logText(), "Stop LongPollHandler"));
  EXPECT_EQ(installerRuns().size(), 1u);
  EXPECT_FALSE(contains(daemon->stderrText(), "ThreadSanitizer")) << daemon->stderrText();
}

// A build no newer than the program's own is reported for the stored device, and nothing is
// fetched.
TEST_F(ConnectedDaemonTest, AnUpToDateBuildIsReportedForTheStoredDeviceAndNothingFetched) {
  offer("685", upperMd5(kPackage));
  const auto daemon = start();
  ASSERT_TRUE(waitFor([] { return !deviceReports("version_number").empty(); }, milliseconds(60000)))
      << daemon->stderrText();
  EXPECT_EQ(deviceReports("version_number"), std::vector<std::string>{R"({"version_number":"3.5.0-0685"})"});
  EXPECT_TRUE(cloud_->requests(kPackagePath).empty());
  EXPECT_TRUE(contains(logText(), "Agent version '0685' is new enough. Server expects: 685"));
  EXPECT_EQ(daemon->kill(SIGTERM), 0);
  EXPECT_TRUE(installerRuns().empty());
}

// A newer build whose package does not match its checksum fails the update before the installer
// (start-up logs the updater's "Failed to update agent" as "failed to try update agent"): the
// folder made for the download goes, and the program goes on to start its workers.
TEST_F(ConnectedDaemonTest, APackageWithAnotherChecksumIsRemovedAndNeverInstalled) {
  offer("686", upperMd5(std::string(kPackage) + " changed"));
  const auto daemon = start();
  ASSERT_TRUE(waitFor([&] { return contains(logText(), "AsyncWorker (0): start to run"); }, milliseconds(60000)))
      << daemon->stderrText();
  const std::string log = logText();
  EXPECT_TRUE(contains(log, "hash is different")) << log;
  EXPECT_TRUE(contains(log, "failed to try update agent"));
  EXPECT_EQ(cloud_->requests(kPackagePath).size(), 1u);
  const std::string open = "temp path: ";
  const size_t start = log.find(open);
  ASSERT_NE(start, std::string::npos);
  const std::string tempPath = log.substr(start + open.size(), log.find(',', start) - start - open.size());
  const std::string folder = std::filesystem::path(tempPath).parent_path();
  EXPECT_TRUE(contains(folder, "/korvi-update-")) << folder;
  EXPECT_FALSE(exists(folder)) << folder;
  EXPECT_EQ(daemon->kill(SIGTERM), 0);
  EXPECT_TRUE(installerRuns().empty());
}

// "forbid_update" "true" in the configuration: the version is reported as for an up-to-date build,
// and the newer build on offer is neither asked for nor fetched.
TEST_F(ConnectedDaemonTest, ForbiddenUpdatesReportTheVersionAndFetchNothing) {
  const std::string config = folders_.workingSpace + "/config.txt";
  tolvkit::testing::writeFile(config, readFile(config) + "forbid_update=true\n");
  offer("686", upperMd5(kPackage));
  const auto daemon = start();
  ASSERT_TRUE(waitFor([&] { return contains(logText(), "AsyncWorker (0): start to run"); }, milliseconds(60000)))
      << daemon->stderrText();
  EXPECT_TRUE(contains(logText(), "Forbidden agent update from config file"));
  EXPECT_EQ(deviceReports("version_number"), std::vector<std::string>{R"({"version_number":"3.5.0-0685"})"});
  EXPECT_TRUE(cloud_->requests(kUpgradePath).empty());
  EXPECT_TRUE(cloud_->requests(kPackagePath).empty());
  EXPECT_EQ(daemon->kill(SIGTERM), 0);
  EXPECT_TRUE(installerRuns().empty());
}

// A deployment that names its own credential cipher key reads the credentials stored under it:
// the device's calls are signed with its stored private key.
TEST_F(ConnectedDaemonTest, StoredCredentialsAreReadWithTheConfiguredCipherKey) {
  storeWithCipherKey();
  const auto daemon = start();
  expectSignedReports(*daemon);
  EXPECT_EQ(daemon->kill(SIGTERM), 0);
}

// A name of each of the daemon's files made in another user's folder (as a kernel that lets users link files they
// cannot write lets them) is no reason to drop any: the next start keeps its configuration's cipher key and its
// sign-in, and signs with the stored key.
TEST_F(ConnectedDaemonTest, SecondNamesOfTheDaemonsFilesElsewhereKeepItsConfigurationAndSignIn) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a folder of another user's
  storeWithCipherKey();
  const std::string theirs = root_.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  std::vector<std::string> linked;
  for (const auto& entry : std::filesystem::directory_iterator(folders_.workingSpace)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    ASSERT_EQ(::link(entry.path().c_str(), (theirs + "/" + name).c_str()), 0) << name;
    linked.push_back(name);
  }
  EXPECT_NE(std::find(linked.begin(), linked.end(), "system-db.sqlite"), linked.end());
  EXPECT_NE(std::find(linked.begin(), linked.end(), "config.txt"), linked.end());
  const auto daemon = start();
  expectSignedReports(*daemon);
  EXPECT_EQ(daemon->kill(SIGTERM), 0);
  EXPECT_EQ(daemon->stderrText().find("set aside"), std::string::npos) << daemon->stderrText();
  for (const std::string& name : linked) {
    EXPECT_TRUE(exists(folders_.workingSpace + "/" + name)) << name;
  }
}

// A credential cipher key that is not 8 hex digits would leave every stored secret unreadable:
// start-up ends with 255, says why and leaves no socket.
TEST_F(DaemonProgramTest, AnUnreadableCredentialCipherKeyEndsStartUpWith255) {
  std::filesystem::create_directories(folders_.workingSpace);
  tolvkit::testing::writeFile(folders_.workingSpace + "/config.txt", "credential_cipher_key=01020z04\n");
  DaemonRun daemon(KORVI_DAEMON_PROGRAM, folders_);
  const int exit = daemon.awaitEnd(milliseconds(30000));
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 255);
  EXPECT_FALSE(exists(folders_.socket));
  EXPECT_TRUE(
      contains(logText(), "credential_cipher_key in " + folders_.workingSpace + "/config.txt is not 8 hex digits"))
      << logText();
}

}  // namespace

// Korvi Backup run by an unprivileged user who sits at the Mac: that user owns the console, so the daemon
// counts it among the users who may run the app's administrative requests, and the app starts as it does
// for an administrator. The user is a real one (nobody): everything it reaches it reaches with its own rights.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/installed_tree.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/platform/app_launcher.h>
#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/app_process.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/console_session.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/run_as_user.h>
#include <korvi-ui/texts/str_table.h>

namespace {

using korvi::ui::testing::AccessibilityBus;
using korvi::ui::testing::Accessible;
using korvi::ui::testing::AppProcess;
using korvi::ui::testing::RunAsUser;
using tolvkit::testing::kNobodyId;
namespace StrTable = korvi::ui::StrTable;

constexpr RunAsUser kUser{kNobodyId, kNobodyId};

// Lets other users pass through every folder from `path`'s parent up to its temporary folder, and no more.
void openWayTo(const std::filesystem::path& path) {
  for (std::filesystem::path folder = path.parent_path(); folder.has_relative_path() && folder != "/tmp";
       folder = folder.parent_path()) {
    std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  }
}

bool handTo(const std::string& path, const RunAsUser& user) { return ::chown(path.c_str(), user.uid, user.gid) == 0; }

enum Answer { kServed = 0, kRefused = 1, kUnanswered = 2 };

// Asks the daemon at `socket` for the administrator's action `action` as the unprivileged user.
int askAsNobody(const std::string& socket, const std::string& action) {
  return tolvkit::testing::runAsNobody([&] {
    DomainIpc::IpcClient client;
    std::string reply;
    if (client.connect(socket) != 0 || client.send(R"({"action": ")" + action + R"("})") != 0 ||
        client.recv(reply) != 0) {
      return static_cast<int>(kUnanswered);
    }
    return static_cast<int>(reply.find("permission denied") == std::string::npos ? kServed : kRefused);
  });
}

class ConsoleUserTest : public korvi::ui::testing::DesktopTest {
 protected:
  // Starting the app as another user needs root; the buses handed to that user need AT-SPI.
  static std::string unmet() {
    using tolvkit::testing::Need;
    return tolvkit::testing::unmetNeeds({Need::kRoot, Need::kAtSpi});
  }
  static void SetUpTestSuite() {
    if (!unmet().empty()) return;
    DesktopTest::SetUpTestSuite();
    bus_ = new AccessibilityBus(kUser);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    if (unmet().empty()) DesktopTest::TearDownTestSuite();
  }

  void SetUp() override {
    if (!unmet().empty()) GTEST_SKIP() << unmet();
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bus_->ready()) << bus_->problem();
    // The texts the app shows, to find its controls by.
    ASSERT_TRUE(korvi::ui::testing::useAppResources(QString::fromStdString(dir_.file("texts"))));
  }

  static AccessibilityBus* bus_;
};

AccessibilityBus* ConsoleUserTest::bus_ = nullptr;

TEST_F(ConsoleUserTest, TheConsoleOwnerReachesTheDaemonAsAnAdministrator) {
  // The world's console belongs to the user, as the Mac's does to whoever logged in at the screen.
  const std::string console = world().mac().root() + "/dev/console";
  std::filesystem::create_directories(std::filesystem::path(console).parent_path());
  std::ofstream{console};
  ASSERT_TRUE(handTo(console, kUser));

  // What the user needs of the test's folders: a way to the daemon's socket, the world's files and the log
  // folder (below which the daemon makes the console user's own), and a home of its own that holds its
  // notification socket.
  const korvi::testing::DaemonRun::Folders& folders = world().folders();
  openWayTo(folders.socket);
  const std::string logFolder = folders.workingSpace + "/log";
  openWayTo(logFolder + "/x");
  // Root's app wrote in the log folder, under the name every user's app once shared.
  const std::string othersLog = logFolder + "/ui.txt";
  tolvkit::testing::writeFile(othersLog, "root's app\n");
  ASSERT_EQ(::chmod(othersLog.c_str(), 0644), 0);
  openWayTo(world().mac().root() + "/Applications");
  const std::string home = dir_.file("home");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(handTo(home, kUser));
  openWayTo(home + "/x");
  const tolvkit::testing::ScopedEnv homeEnv("HOME", home);
  const tolvkit::testing::ScopedEnv userEnv("USER", "nobody");
  const tolvkit::testing::ScopedEnv uiSocket("KORVI_UI_SOCKET", home + "/ui.sock");

  // The daemon makes the log folder of the user now at the console within a turn of its loop, as at a log-in.
  const std::string uid = std::to_string(kNobodyId);
  const std::string ownFolder = logFolder + "/users/" + uid;
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return std::filesystem::is_directory(ownFolder); })) << ownFolder;
  // The app as installed in the world, where the daemon starts it: the user cannot read the build tree.
  tolvkit::testing::installComponents(world().mac().root(), {"app"});
  AppProcess app({Platform::applicationProgram("/Applications/Korvi Backup.app")}, *bus_, nullptr, kUser);
  const std::optional<Accessible> tree = app.tree();
  ASSERT_TRUE(tree.has_value()) << "the app never announced itself to the registry; daemon:\n"
                                << world().daemonOutput();
  // The connection's reply opens the permission wizard at what this Mac lacks: the hidden user's secure token.
  const std::optional<Accessible> grant =
      tree->waitFor(QStringLiteral("push button"), StrTable::LoadStr(StrTable::btn_set_secure_token));
  EXPECT_TRUE(grant.has_value()) << tree->dump().toStdString() << "\ndaemon:\n" << world().daemonOutput();
  EXPECT_TRUE(tree->find(QStringLiteral("label"), StrTable::LoadStr(StrTable::set_secure_token_title)).has_value())
      << tree->dump().toStdString();
  EXPECT_TRUE(app.running());
  const std::string daemon = world().daemonOutput();
  EXPECT_EQ(daemon.find("Permission denied: uid " + std::to_string(kNobodyId)), std::string::npos) << daemon;
  // The app keeps a log of its own user's all the same, in the folder the daemon made for the console's user.
  const std::string ownLog = ownFolder + "/ui-" + uid + ".txt";
  EXPECT_TRUE(tolvkit::testing::eventually([&] {
    return tolvkit::testing::readFile(ownLog).find("ipc server thread start") != std::string::npos;
  })) << ownLog
      << ":\n"
      << tolvkit::testing::readFile(ownLog);
  struct stat own {};
  ASSERT_EQ(::lstat(ownLog.c_str(), &own), 0);
  EXPECT_EQ(own.st_uid, kNobodyId);
  EXPECT_EQ(tolvkit::testing::readFile(othersLog), "root's app\n");

  // The console makes the administrator: the same user's administrative request is served while it owns the
  // console, and refused once it does not.
  EXPECT_EQ(askAsNobody(folders.socket, "get_backup_policy"), kServed) << world().daemonOutput();
  ASSERT_TRUE(handTo(console, RunAsUser{0, 0}));
  EXPECT_EQ(askAsNobody(folders.socket, "get_backup_policy"), kRefused) << world().daemonOutput();
}

// The uid a running process's real, effective and saved ids hold, one line of /proc/PID/status ("Uid:").
std::string uidsOf(int pid) {
  std::istringstream status(tolvkit::testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return line;
  }
  return "";
}

// The desktop program's session (ConsoleSession): the app it starts runs as the Mac's console user, in a home of
// that user's, reaches the daemon with that user's rights and writes its files as that user; the tools the app runs
// are the world's, recorded as that user's; the console is root's again when the session ends.
TEST_F(ConsoleUserTest, TheSessionsAppRunsAsTheConsoleUserAndReachesTheDaemon) {
  tolvkit::testing::installComponents(world().mac().root(), {"app"});
  openWayTo(world().mac().root() + "/Applications");
  openWayTo(world().folders().workingSpace + "/log/x");
  openWayTo(dir_.file("home"));
  const std::string console = world().mac().root() + "/dev/console";
  struct stat consoleInfo {};
  const std::string home = dir_.file("home");
  // The daemon's output of this test alone: the suite's daemon served the earlier ones too.
  const size_t before = world().daemonOutput().size();
  {
    const korvi::ui::testing::ConsoleSession session(world(), kUser, home);
    ASSERT_EQ(::lstat(console.c_str(), &consoleInfo), 0);
    EXPECT_EQ(consoleInfo.st_uid, kUser.uid);
    AppProcess app({Platform::applicationProgram("/Applications/Korvi Backup.app")}, *bus_, session);
    const std::optional<Accessible> tree = app.tree();
    ASSERT_TRUE(tree.has_value()) << "the app never announced itself; daemon:\n" << world().daemonOutput();
    const std::string all = std::to_string(kUser.uid);
    EXPECT_EQ(uidsOf(app.pid()), "Uid:\t" + all + "\t" + all + "\t" + all + "\t" + all);
    // Only the daemon's reply leads to the wizard's page of what this Mac lacks.
    EXPECT_TRUE(
        tree->waitFor(QStringLiteral("push button"), StrTable::LoadStr(StrTable::btn_set_secure_token)).has_value())
        << tree->dump().toStdString() << "\ndaemon:\n"
        << world().daemonOutput();
    EXPECT_EQ(world().daemonOutput().find("Permission denied: uid " + all, before), std::string::npos)
        << world().daemonOutput().substr(before);
    // What the app writes is the user's: its notification socket in the home, its log in its own log folder.
    struct stat info {};
    EXPECT_TRUE(tolvkit::testing::eventually([&] {
      return ::lstat(session.notificationSocket().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    })) << session.notificationSocket();
    EXPECT_EQ(info.st_uid, kUser.uid);
    const std::string log = world().folders().workingSpace + "/log/users/" + all + "/ui-" + all + ".txt";
    EXPECT_TRUE(tolvkit::testing::eventually([&] { return ::lstat(log.c_str(), &info) == 0; })) << log;
    EXPECT_EQ(info.st_uid, kUser.uid);
    ASSERT_EQ(::lstat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser.uid);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Tools of the session, run as the user, are the world's and are recorded as theirs.
    for (const std::vector<std::string>& tool : {std::vector<std::string>{"xdg-open", "https://example.test/"},
                                                 std::vector<std::string>{"sw_vers", "-productVersion"}}) {
      std::vector<std::string> argv = tool;
      argv[0] = tolvkit::testing::MacosStandin::binDir() + "/" + tool[0];
      tolvkit::process::SubProcess run(argv);
      run.keepEnv(true);
      session.prepare(run);
      run.setStdOutput(tolvkit::Path("/dev/null"), 0);
      EXPECT_EQ(run.call(), 0) << tool[0];
      bool recorded = false;
      for (const tolvkit::testing::MacosStandin::Call& call : world().mac().calls()) {
        recorded = recorded || (call.argv == tool && call.uid == kUser.uid);
      }
      EXPECT_TRUE(recorded) << tool[0] << "; runs of users' that no log holds: " << world().mac().unlogged().others;
    }
  }
  ASSERT_EQ(::lstat(console.c_str(), &consoleInfo), 0);
  EXPECT_EQ(consoleInfo.st_uid, 0u);
}

}  // namespace

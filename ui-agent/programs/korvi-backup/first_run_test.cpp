// The first run of Korvi Backup, walked as a user walks it: the program runs as a process in the stand-in
// world (tray host, daemon, cloud stand-in), its controls are found through its accessibility tree and
// pressed with real clicks, the addresses it opens go through the world's opener to a browser the test plays,
// and later launches are real ones. One app, one daemon, one stand-in for the whole walk; each step leaves a
// screenshot.
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/nats_server.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-kext/testing/standin_extension.h>
#include <korvi-ui/controller/client_manager.h>
#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/app_process.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/screen_grab.h>
#include <korvi-ui/testing/shown_windows.h>
#include <korvi-ui/testing/sign_in_browser.h>
#include <korvi-ui/testing/tray_host.h>
#include <korvi-ui/testing/withheld_permissions.h>
#include <korvi-ui/testing/x_keyboard.h>
#include <korvi-ui/testing/x_pointer.h>
#include <korvi-ui/texts/str_table.h>

namespace {

using korvi::ui::testing::AccessibilityBus;
using korvi::ui::testing::Accessible;
using korvi::ui::testing::AppProcess;
using korvi::ui::testing::DesktopWorld;
using korvi::ui::testing::ShownWindows;
using korvi::ui::testing::SignInBrowser;
using tolvkit::testing::eventually;
namespace StrTable = korvi::ui::StrTable;
using StrTable::LoadStr;

// The stand-in's account: who signs in at its page, and the token its page hands the app.
constexpr const char* kAccount = R"({"sign_in_token": "first-run-token",
  "user": {"display_name": "Test Mac", "main_account_id": 77, "account_type": "business", "login_user": "tester",
           "backup_role": 1, "email": "tester@example.com", "login_user_name": "tester", "tenant": "acme"},
  "site": {"site_id": 1, "site_name": "main", "region": {"code": "US"}, "quota": 1099511627776,
           "plan": {"code": "BUSINESS", "i18n": "Business"}},
  "policies": [{"policy_id": 7, "policy_name": "Every night", "source_type": 1, "schedule_setting_type": 2,
                "sched_content": {"time": {"day_choose_by": 1, "repeat_type": 1, "start_by": 1, "run_hour": 21,
                                           "run_min": 30, "run_weekday": [0, 1, 2, 3, 4, 5, 6]}}}]})";

// An Apple-silicon Mac fresh from the installer: the installer's marker lets the daemon load the kernel
// extension (the built device host) before anyone signs in, and the boot policy already admits other
// developers' extensions; but the hidden user has no secure token yet (no password file) and the privacy
// database holds no Full Disk Access row. The service-control program is the test-support stand-in.
class FirstRunTest : public korvi::ui::testing::WithTrayHost<korvi::ui::testing::DesktopTest> {
 protected:
  static void SetUpTestSuite() {
    WithTrayHost::SetUpTestSuite();
    folder_ = new tolvkit::testing::TempDir();
    controlEnv_ = new tolvkit::testing::ScopedEnv("KORVI_SERVICECTRL_DIR", folder_->file("control"));
    startWorld(prepareMac, {"us", "eu", "tw"});
    bus_ = new AccessibilityBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    // The host goes while the world whose tools unload it is still there.
    extension_.reset();
    DesktopTest::TearDownTestSuite();
    channel_.reset();
    delete controlEnv_;
    delete folder_;
    WithTrayHost::TearDownTestSuite();
  }

  static void prepareMac(DesktopWorld& world) {
    tolvkit::testing::MacosStandin& mac = world.mac();
    Json::Value facts = mac.world();
    facts["boot"]["kexts"] = "Enabled";
    mac.setWorld(facts);
    korvi::ui::testing::withholdPermissions(world, folder_->file("control"));
    extension_ = korvi::ui::testing::installExtension(world, folder_->file("host"), hostReason_);
    tolvkit::testing::writeFile(world.folders().workingSpace + "/authCheck", "");
    world.cloud().control("POST", "account", tolvkit::fmt::to_json(kAccount));
    // The service's notification channel, which tells the registered daemon to fetch its policy: a real
    // nats-server with the cloud stand-in's certificate. Without one the tests skip.
    if (tolvkit::testing::missing(tolvkit::testing::Need::kNatsServer).empty()) {
      const std::filesystem::path tls = std::filesystem::path(world.cloud().caFile()).parent_path();
      tolvkit::testing::NatsServer::Options channel;
      channel.certFile = tls / "server-cert.pem";
      channel.keyFile = tls / "server-key.pem";
      channel_ = std::make_shared<tolvkit::testing::NatsServer>(channel);
      tolvkit::testing::writeFile(world.folders().workingSpace + "/config.txt",
                                  "korvi_notify_address=127.0.0.1:" + std::to_string(channel_->port()) + "\n");
    }
    // The event lists' information lines: the backup the daemon queues shows there.
    tolvkit::testing::writeFile(world.folders().resources + "/service.debug", "event_list=6\n");
  }

  void SetUp() override {
    WithTrayHost::SetUp();
    if (HasFatalFailure()) return;
    TOLVKIT_SKIP_UNLESS(Need::kAtSpi, Need::kNatsServer);
    ASSERT_TRUE(bus_->ready()) << bus_->problem();
    const QString resources = QString::fromStdString(korvi::ui::resourcePath());
    // The controller's lines down to INFO: what the app was handed shows there.
    ASSERT_TRUE(QDir().mkpath(resources) &&
                korvi::ui::testing::writeAppBundleResources(resources, QStringLiteral("client_manager_debug=6\n")));
    // The texts the app shows, to find its controls by.
    ASSERT_TRUE(korvi::ui::testing::useAppResources(QString::fromStdString(dir_.file("texts"))));
    shown_ = std::make_unique<ShownWindows>(*bus_);
    ASSERT_TRUE(shown_->listening()) << "the registry took no listener of shown windows";
  }

  void shoot(const Accessible& app, const Accessible& node, const char* step) {
    const std::optional<Accessible> window = shown_->windowHolding(app, node);
    ASSERT_TRUE(window.has_value()) << step;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_FALSE(
        korvi::ui::testing::grabToArtifact(
            *window, QStringLiteral("FirstRunTest.%1-%2").arg(QString::fromStdString(name), QString::fromLatin1(step)))
            .isNull())
        << step;
  }
  // The showing control `role` named `name` of `app`, in its windows or in a popup of it, once it is there.
  std::optional<Accessible> await(const Accessible& app, const char* role, const QString& name) {
    std::optional<Accessible> found;
    eventually([&] { return (found = shown_->find(app, QString::fromLatin1(role), name)).has_value(); });
    return found;
  }
  // Real clicks on `control` until `app` shows the control `role` named `name` that it opens: on a loaded
  // machine a click can land while the window is still being set up, and is lost as a user's would be.
  std::optional<Accessible> clickUntilShown(const Accessible& app, const Accessible& control, const char* role,
                                            const QString& name) {
    std::optional<Accessible> shown;
    eventually([&] {
      if (!korvi::ui::testing::click(control).empty()) return false;
      shown = app.waitFor(QString::fromLatin1(role), name, std::chrono::seconds(5));
      return shown.has_value();
    });
    return shown;
  }
  // A real click on that control.
  ::testing::AssertionResult press(const Accessible& app, const char* role, const QString& name) {
    const std::optional<Accessible> control = await(app, role, name);
    if (!control)
      return ::testing::AssertionFailure() << "no " << role << " \"" << name.toStdString() << "\" in\n"
                                           << app.dump().toStdString();
    const std::string problem = korvi::ui::testing::click(*control);
    if (!problem.empty()) return ::testing::AssertionFailure() << problem;
    return ::testing::AssertionSuccess();
  }
  static std::string uiLog() {
    std::ifstream in(korvi::ui::logFilePath());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // What the desktop's opener (the world's xdg-open) was handed to show in the browser, oldest first.
  static std::vector<std::string> browserAddresses() {
    std::vector<std::string> addresses;
    for (const tolvkit::testing::MacosStandin::Call& call : world().mac().calls()) {
      if (call.argv.size() == 2 && call.argv[0] == "xdg-open") addresses.push_back(call.argv[1]);
    }
    return addresses;
  }
  static size_t requestsTo(const std::string& method, const std::string& path) {
    size_t count = 0;
    for (const Json::Value& request : world().cloud().requests(path)) count += request["method"].asString() == method;
    return count;
  }

  static AccessibilityBus* bus_;
  static tolvkit::testing::TempDir* folder_;
  static tolvkit::testing::ScopedEnv* controlEnv_;
  static std::shared_ptr<korvi::kext::testing::StandinExtension> extension_;
  static std::shared_ptr<tolvkit::testing::NatsServer> channel_;
  static std::string hostReason_;
  std::unique_ptr<ShownWindows> shown_;
};

AccessibilityBus* FirstRunTest::bus_ = nullptr;
tolvkit::testing::TempDir* FirstRunTest::folder_ = nullptr;
tolvkit::testing::ScopedEnv* FirstRunTest::controlEnv_ = nullptr;
std::shared_ptr<korvi::kext::testing::StandinExtension> FirstRunTest::extension_;
std::shared_ptr<tolvkit::testing::NatsServer> FirstRunTest::channel_;
std::string FirstRunTest::hostReason_;

// The whole first run: the permission chain opens at what the stand-in Mac lacks, each permission is
// granted in the world, then the sign-in through the browser, the summary, the device's registration, the
// first backup and the windows of the connected app.
TEST_F(FirstRunTest, TheFirstRunGoesFromThePermissionsThroughTheSignInToTheFirstBackup) {
  // alice is an administrator in the FileVault list: the password sheet names her.
  const tolvkit::testing::ScopedEnv user("USER", "alice");
  const std::string errors = folder_->file("first-run-app.err");
  AppProcess app({KORVI_APP_PROGRAM}, *bus_, nullptr, std::nullopt, errors);
  const std::optional<Accessible> tree = app.tree();
  ASSERT_TRUE(tree.has_value()) << "the app never announced itself to the registry";

  const std::optional<Accessible> grant =
      tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_set_secure_token));
  ASSERT_TRUE(grant.has_value()) << tree->dump().toStdString();
  EXPECT_TRUE(tree->find(QStringLiteral("label"), LoadStr(StrTable::set_secure_token_title)).has_value())
      << tree->dump().toStdString();
  // Nothing further until the permissions pass: no welcome page, nothing opened in the browser.
  EXPECT_FALSE(tree->find(QStringLiteral("push button"), LoadStr(StrTable::btn_get_started)).has_value());
  EXPECT_TRUE(browserAddresses().empty());
  shoot(*tree, *grant, "permission-page");

  // A real click on "Grant Access" opens the sheet that asks for the user's password; Cancel closes it.
  const std::optional<Accessible> verify = clickUntilShown(*tree, *grant, "push button", LoadStr(StrTable::btn_verify));
  ASSERT_TRUE(verify.has_value()) << tree->dump().toStdString();
  shoot(*tree, *verify, "password-sheet");
  const std::optional<Accessible> cancel = tree->find(QStringLiteral("push button"), LoadStr(StrTable::btn_cancel));
  ASSERT_TRUE(cancel.has_value()) << tree->dump().toStdString();
  ASSERT_TRUE(cancel->doAction(QStringLiteral("Press")));
  EXPECT_TRUE(eventually([&] {
    return !tree->find(QStringLiteral("push button"), LoadStr(StrTable::btn_verify)).has_value();
  })) << tree->dump().toStdString();

  {
    AppProcess second({KORVI_APP_PROGRAM}, *bus_);
    const int secondStatus = second.exitStatus();
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
    EXPECT_TRUE(app.running());
    // The running app takes the request on its next turn of the event loop.
    EXPECT_TRUE(eventually([] { return uiLog().find("Got message from local peer: open") != std::string::npos; }))
        << korvi::ui::logFilePath() << ":\n"
        << uiLog();
  }

  // The secure token: the user types the hidden user's password into the sheet, which names her, and allows.
  ASSERT_TRUE(clickUntilShown(*tree, *grant, "push button", LoadStr(StrTable::btn_verify)).has_value())
      << tree->dump().toStdString();
  const std::optional<Accessible> name = tree->find(QStringLiteral("text"), LoadStr(StrTable::user_name_placeholder));
  ASSERT_TRUE(name.has_value()) << tree->dump().toStdString();
  EXPECT_EQ(name->text(), QStringLiteral("alice"));
  const std::optional<Accessible> password =
      tree->find(QStringLiteral("text"), LoadStr(StrTable::password_placeholder));
  ASSERT_TRUE(password.has_value()) << tree->dump().toStdString();
  ASSERT_EQ(korvi::ui::testing::click(*password), "");
  ASSERT_EQ(korvi::ui::testing::typeText(korvi::ui::testing::kHiddenUserPassword), "");
  ASSERT_TRUE(press(*tree, "push button", LoadStr(StrTable::btn_verify)));

  // Full Disk Access: the page is shown until the privacy database holds the app's row and Continue is pressed.
  const std::optional<Accessible> access = tree->waitFor(QStringLiteral("label"), LoadStr(StrTable::wizard_fda_title));
  ASSERT_TRUE(access.has_value()) << tree->dump().toStdString();
  shoot(*tree, *access, "full-disk-access");
  korvi::ui::testing::grantFullDiskAccess(world());
  ASSERT_TRUE(press(*tree, "push button", LoadStr(StrTable::btn_continue)));

  // The boot policy admits the extension and the daemon loaded it: the chain ends at the welcome page.
  if (!hostReason_.empty()) GTEST_SKIP() << hostReason_;
  const std::optional<Accessible> start =
      tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_get_started));
  ASSERT_TRUE(start.has_value()) << tree->dump().toStdString() << world().daemonOutput();
  shoot(*tree, *start, "welcome");

  // "Let's Start": the daemon's sign-in address is opened in the browser, and the app waits for the sign-in.
  ASSERT_EQ(korvi::ui::testing::click(*start), "");
  ASSERT_TRUE(eventually([&] { return !browserAddresses().empty(); })) << tree->dump().toStdString();
  EXPECT_EQ(browserAddresses().size(), 1U);
  const std::string signInPage = browserAddresses().front();
  EXPECT_EQ(signInPage.rfind("https://", 0), 0U) << signInPage;
  const std::optional<Accessible> waiting =
      tree->waitFor(QStringLiteral("label"), LoadStr(StrTable::title_wizard_sign_in));
  ASSERT_TRUE(waiting.has_value()) << tree->dump().toStdString();
  shoot(*tree, *waiting, "sign-in-sheet");

  // The user signs in at the stand-in's page, which sends the browser to the app's address with the token.
  const SignInBrowser::Outcome signedIn = SignInBrowser::signIn(signInPage, "tester", world().cloud());
  ASSERT_EQ(signedIn.problem, "");
  ASSERT_EQ(signedIn.status, 302);
  ASSERT_EQ(signedIn.location, std::string(korvi::ui::ClientManager::kSchemePrefix) + "?access_token=first-run-token");
  {
    AppProcess callback({KORVI_APP_PROGRAM, signedIn.location}, *bus_);
    const int status = callback.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The summary of what the stand-in's zones offer; the token was exchanged once and never logged.
  const std::optional<Accessible> done = tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_done));
  ASSERT_TRUE(done.has_value()) << tree->dump().toStdString();
  shoot(*tree, *done, "summary");
  // The policy the device will get, as the service previews it: its name, its schedule and its scope.
  const auto labelNamed = [&](const QString& name) {
    for (const Accessible& label : tree->findAll(QStringLiteral("label"))) {
      if (label.name().contains(name)) return true;
    }
    return false;
  };
  EXPECT_TRUE(labelNamed(QStringLiteral("Every night"))) << tree->dump().toStdString();
  EXPECT_TRUE(labelNamed(LoadStr(StrTable::daily_backup).arg(QStringLiteral("21:30")))) << tree->dump().toStdString();
  EXPECT_TRUE(labelNamed(LoadStr(StrTable::desc_backup_source_bare_metal))) << tree->dump().toStdString();
  EXPECT_EQ(requestsTo("GET", "/api/v1/tokens"), 1U);
  EXPECT_NE(uiLog().find("access_token=***"), std::string::npos) << uiLog();
  EXPECT_EQ(uiLog().find("first-run-token"), std::string::npos) << uiLog();

  // Done registers the device; the app asks whether to back up now.
  ASSERT_EQ(korvi::ui::testing::click(*done), "");
  const std::optional<Accessible> question =
      tree->waitFor(QStringLiteral("label"), LoadStr(StrTable::desc_backup_confirm));
  ASSERT_TRUE(question.has_value()) << tree->dump().toStdString();
  shoot(*tree, *question, "backup-question");
  EXPECT_EQ(requestsTo("POST", "/agent-backup/v1/device"), 1U);
  EXPECT_EQ(requestsTo("GET", "/api/v1/tokens"), 1U);

  // OK: the backup is asked for, and the connected app shows its popup at the tray icon.
  ASSERT_TRUE(press(*tree, "push button", LoadStr(StrTable::btn_ok)));
  const std::optional<Accessible> activity = await(*tree, "push button", LoadStr(StrTable::title_activities));
  ASSERT_TRUE(activity.has_value()) << tree->dump().toStdString();
  shoot(*tree, *activity, "popup");
  // The daemon queued the one backup asked for, under the policy the service gave the device.
  const auto queued = [] {
    std::vector<std::string> lines;
    std::istringstream output(world().daemonOutput());
    for (std::string line; std::getline(output, line);) {
      if (line.find("Add event: ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return !queued().empty(); })) << world().daemonOutput();
  EXPECT_NE(queued().front().find("Every night"), std::string::npos) << queued().front();
  // That policy runs every night: the status the popup shows names the time of the next backup, within a day.
  Json::Value status;
  EXPECT_TRUE(eventually([&] {
    DomainIpc::IpcClient client;
    std::string reply;
    if (client.connect(world().folders().socket) != 0 || client.send(R"({"action": "get_status"})") != 0 ||
        client.recv(reply) != 0) {
      return false;
    }
    status = tolvkit::fmt::to_json(reply)["content"];
    return status.isMember("next_backup_time");
  })) << status.toStyledString();
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GT(status["next_backup_time"].asUInt64(), now);
  EXPECT_LE(status["next_backup_time"].asUInt64(), now + 24 * 3600);
  EXPECT_FALSE(status.isMember("schedule_type")) << status.toStyledString();

  // The activity window holds the daemon's record of the sign-in, naming the account. It shows the records the
  // app holds when it opens: the popup's age of the latest record tells that some arrived.
  ASSERT_TRUE(await(*tree, "label", LoadStr(StrTable::just_now)).has_value()) << tree->dump().toStdString();
  ASSERT_EQ(korvi::ui::testing::click(*activity), "");
  const QStringList around = LoadStr(StrTable::log_connection).split(QStringLiteral("%1"));
  ASSERT_EQ(around.size(), 2);
  const QRegularExpression signInRecord(QRegularExpression::anchoredPattern(
      QRegularExpression::escape(around[0]) + QStringLiteral("tester@\\S+") + QRegularExpression::escape(around[1])));
  std::optional<Accessible> record;
  ASSERT_TRUE(eventually([&] {
    for (const Accessible& cell : tree->findAll(QStringLiteral("cell"))) {
      if (signInRecord.match(cell.text()).hasMatch()) record = cell;
    }
    return record.has_value();
  })) << tree->dump().toStdString();
  shoot(*tree, *record, "activity-window");
  ASSERT_TRUE(press(*tree, "push button", LoadStr(StrTable::btn_close)));
  EXPECT_TRUE(eventually([&] { return !tree->find(QStringLiteral("table"), LoadStr(StrTable::title_activities)); }))
      << tree->dump().toStdString();

  // A later launch brings the popup back; its account menu opens the settings and the about box.
  struct Window {
    StrTable::StringID item;
    StrTable::StringID closer;
    const char* step;
  };
  for (const Window& window : {Window{StrTable::act_settings, StrTable::btn_cancel, "settings"},
                               Window{StrTable::act_about, StrTable::btn_close, "about-box"}}) {
    SCOPED_TRACE(window.step);
    {
      AppProcess again({KORVI_APP_PROGRAM}, *bus_);
      const int status = again.exitStatus();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(press(*tree, "button menu", LoadStr(StrTable::desc_account)));
    ASSERT_TRUE(press(*tree, "menu item", LoadStr(window.item)));
    const std::optional<Accessible> closer = tree->waitFor(QStringLiteral("push button"), LoadStr(window.closer));
    ASSERT_TRUE(closer.has_value()) << tree->dump().toStdString();
    shoot(*tree, *closer, window.step);
    ASSERT_EQ(korvi::ui::testing::click(*closer), "");
    EXPECT_TRUE(eventually([&] {
      return !tree->find(QStringLiteral("push button"), LoadStr(window.closer)).has_value();
    })) << tree->dump().toStdString();
  }
  EXPECT_TRUE(app.running());
  // Every window of the road drawn from the bundle's resources without a Qt warning.
  EXPECT_EQ(korvi::ui::testing::qtWarnings(errors), std::vector<std::string>());
  // One backup asked for, one queued.
  EXPECT_EQ(queued().size(), 1U) << world().daemonOutput();
}

}  // namespace

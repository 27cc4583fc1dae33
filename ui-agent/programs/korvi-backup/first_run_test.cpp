// The first run of Korvi Backup, walked as a user walks it: the program runs as a process in the stand-in
// world (tray host, daemon, cloud stand-in), its controls are found through its accessibility tree, the
// browser it opens addresses in is the test's, and later launches are real ones. One app, one daemon, one
// stand-in for the whole walk; each step leaves a screenshot.
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <tolvkit/testing/eventually.h>

#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/app_process.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/screen_grab.h>
#include <korvi-ui/testing/sign_in_browser.h>
#include <korvi-ui/testing/tray_host.h>
#include <korvi-ui/testing/x_pointer.h>
#include <korvi-ui/texts/str_table.h>

namespace {

using korvi::ui::testing::AccessibilityBus;
using korvi::ui::testing::Accessible;
using korvi::ui::testing::AppProcess;
using korvi::ui::testing::SignInBrowser;
namespace StrTable = korvi::ui::StrTable;
using StrTable::LoadStr;

class FirstRunTest : public korvi::ui::testing::WithTrayHost<korvi::ui::testing::DesktopTest> {
 protected:
  static void SetUpTestSuite() {
    WithTrayHost::SetUpTestSuite();
    DesktopTest::SetUpTestSuite();
    bus_ = new AccessibilityBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    DesktopTest::TearDownTestSuite();
    WithTrayHost::TearDownTestSuite();
  }
  void SetUp() override {
    WithTrayHost::SetUp();
    if (HasFatalFailure()) return;
    if (!bus_->ready()) GTEST_SKIP() << "no accessibility bus here: " << bus_->problem();
    const QString resources = QString::fromStdString(korvi::ui::resourcePath());
    // The controller's lines down to INFO: what the app was handed shows there.
    ASSERT_TRUE(QDir().mkpath(resources) &&
                korvi::ui::testing::writeAppBundleResources(resources, QStringLiteral("client_manager_debug=6\n")));
    // The texts the app shows, to find its controls by.
    ASSERT_TRUE(korvi::ui::testing::useAppResources(QString::fromStdString(dir_.file("texts"))));
  }

  // The top-level window of `app` that holds `node`.
  static std::optional<Accessible> windowOf(const Accessible& app, const Accessible& node) {
    const QRect place = node.extents();
    for (const Accessible& window : app.children()) {
      if (window.showing() && window.extents().contains(place)) return window;
    }
    return std::nullopt;
  }
  void shoot(const Accessible& app, const Accessible& node, const char* step) {
    const std::optional<Accessible> window = windowOf(app, node);
    ASSERT_TRUE(window.has_value()) << step;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_FALSE(
        korvi::ui::testing::grabToArtifact(
            *window, QStringLiteral("FirstRunTest.%1-%2").arg(QString::fromStdString(name), QString::fromLatin1(step)))
            .isNull())
        << step;
  }
  static std::string uiLog() {
    std::ifstream in(korvi::ui::logPath() + "/ui.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static AccessibilityBus* bus_;
  SignInBrowser browser_;
};

AccessibilityBus* FirstRunTest::bus_ = nullptr;

// The walk as far as it stands: the app starts in the world, the permission chain opens at what the stand-in
// Mac lacks (its basic world has no secure token for the hidden user), its password sheet opens on a click
// and closes on Cancel, and a second launch hands over to the running app. Walking the permissions, the sign-in and the
// rest follows from here.
TEST_F(FirstRunTest, TheAppStartsAtThePermissionTheMacLacksAndASecondLaunchHandsOver) {
  AppProcess app({KORVI_APP_PROGRAM}, *bus_, &browser_);
  const std::optional<Accessible> tree = app.tree();
  ASSERT_TRUE(tree.has_value()) << "the app never announced itself to the registry";

  const std::optional<Accessible> grant =
      tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_set_secure_token));
  ASSERT_TRUE(grant.has_value()) << tree->dump().toStdString();
  EXPECT_TRUE(tree->find(QStringLiteral("label"), LoadStr(StrTable::set_secure_token_title)).has_value())
      << tree->dump().toStdString();
  // Nothing further until the permissions pass: no welcome page, nothing opened in the browser.
  EXPECT_FALSE(tree->find(QStringLiteral("push button"), LoadStr(StrTable::btn_get_started)).has_value());
  EXPECT_TRUE(browser_.opened().empty());
  shoot(*tree, *grant, "permission-page");

  // A real click on "Grant Access" opens the sheet that asks for the user's password; Cancel closes it.
  ASSERT_EQ(korvi::ui::testing::click(*grant), "");
  const std::optional<Accessible> verify = tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_verify));
  ASSERT_TRUE(verify.has_value()) << tree->dump().toStdString();
  shoot(*tree, *verify, "password-sheet");
  const std::optional<Accessible> cancel = tree->find(QStringLiteral("push button"), LoadStr(StrTable::btn_cancel));
  ASSERT_TRUE(cancel.has_value()) << tree->dump().toStdString();
  ASSERT_TRUE(cancel->doAction(QStringLiteral("Press")));
  EXPECT_TRUE(tolvkit::testing::eventually([&] {
    return !tree->find(QStringLiteral("push button"), LoadStr(StrTable::btn_verify)).has_value();
  })) << tree->dump().toStdString();

  AppProcess second({KORVI_APP_PROGRAM}, *bus_);
  const int secondStatus = second.exitStatus();
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
  EXPECT_TRUE(app.running());
  // The running app takes the request on its next turn of the event loop.
  EXPECT_TRUE(tolvkit::testing::eventually([] {
    return uiLog().find("Got message from local peer: open") != std::string::npos;
  })) << korvi::ui::logPath()
      << "/ui.txt:\n"
      << uiLog();
}

}  // namespace

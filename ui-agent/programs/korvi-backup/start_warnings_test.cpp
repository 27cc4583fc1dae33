// The program "Korvi Backup" started on the test display with its bundle's resources as the build lays them out:
// it prints no Qt warning while it builds its windows and meets the daemon (absent here); a resource the bundle
// lacks is named in one warning line and the app runs on.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QString>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/service/daemon_socket.h>
#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/testing/app_process.h>
#include <korvi-ui/testing/app_resources.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace {

using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

class StartWarningsTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(QDir().mkpath(resources()) && korvi::ui::testing::writeAppBundleResources(resources()));
  }

  static QString resources() { return QString::fromStdString(korvi::ui::resourcePath()); }

  // Starts the app, waits until it has asked the daemon for its connection (its windows are built by then and
  // its first status poll has run) and returns the Qt warnings it printed, one a line. `running` tells whether it
  // still ran after that.
  std::vector<std::string> warningsOfAStart(bool& running) {
    const std::string errors = dir_.file("app.err");
    tolvkit::process::SubProcess app(std::vector<std::string>{KORVI_APP_PROGRAM});
    app.keepEnv(true);
    korvi::ui::testing::typeQtMessages(app);
    app.setStdError(tolvkit::Path(errors), 0600);
    app.forkBackground();
    tolvkit::testing::GrowingFile log(korvi::ui::logFilePath());
    const bool asked = eventually([&] { return log.text().find("get_connection_info") != std::string::npos; },
                                  std::chrono::minutes(2));
    EXPECT_TRUE(asked) << "the app never asked the daemon: " << tolvkit::testing::readFile(errors);
    try {
      app.wait(0);
      running = false;
    } catch (const tolvkit::process::TimedOutException&) {
      running = true;
    }
    app.killChild();
    return korvi::ui::testing::qtWarnings(errors);
  }

  TempDir dir_;
  ScopedEnv root_{"KORVI_PLATFORM_ROOT", dir_.file("root")};
  ScopedEnv space_{"KORVI_WORKING_SPACE", dir_.file("space")};
  // Nobody listens there: the app meets no daemon, whatever else runs on the machine.
  ScopedEnv socket_{Korvi::kDaemonSocketEnv, dir_.file("daemon.sock")};
};

TEST_F(StartWarningsTest, WithEveryResourceInPlaceTheAppPrintsNoQtWarning) {
  bool running = false;
  EXPECT_EQ(warningsOfAStart(running), std::vector<std::string>());
  EXPECT_TRUE(running);
}

TEST_F(StartWarningsTest, AMissingStyleSheetOrPictureIsNamedOnceAndTheAppRunsOn) {
  const std::string sheet = resources().toStdString() + "/agent.stylesheet";
  const std::string picture = resources().toStdString() + "/images/status_m_done.png";
  const std::string logo = resources().toStdString() + "/images/app_img.png";
  ASSERT_TRUE(std::filesystem::remove(sheet));
  ASSERT_TRUE(std::filesystem::remove(picture));
  tolvkit::testing::writeFile(logo, "not a picture");
  bool running = false;
  EXPECT_EQ(warningsOfAStart(running), (std::vector<std::string>{"warning: cannot read the resource " + sheet,
                                                                 "warning: cannot read the resource " + logo,
                                                                 "warning: cannot read the resource " + picture}));
  EXPECT_TRUE(running);
}

}  // namespace

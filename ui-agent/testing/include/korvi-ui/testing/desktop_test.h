// The desktop app's test fixture: what the app meets on a Mac, made of the real pieces in temporary
// folders. Per test program (suite), one DesktopWorld: the stand-in Mac (testing/macos-standin: its
// tools first on PATH, the platform root), the cloud stand-in over HTTPS, and the daemon program
// started on its own working space, resources and socket, trusting the stand-in's CA and sending
// the service's host name to it. Per test: the GUI harness's display, pinned DPI and font
// (tolvmira-qt/testing), the app's settings pointed at that daemon (KORVI_DAEMON_SOCKET,
// KORVI_WORKING_SPACE) and a notification socket path of the test's own (KORVI_UI_SOCKET), put
// back after the test.
//
//   class TrayTest : public korvi::ui::testing::DesktopTest {};
//   TEST_F(TrayTest, ...) { ...; screenshot(tray, "connected"); }
//
// A daemon start costs seconds under the sanitizers, so the daemon is shared by the cases of a
// suite; a case that changes its state puts it back. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtGui/QImage>

#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/daemon_run.h>
#include <korvi-ui/testing/run_as_user.h>
#include <tolvmira-qt/testing/gui_environment.h>

class QWidget;

namespace korvi::ui::testing {

// The host name under which the daemon reaches the cloud stand-in.
inline constexpr const char* kServiceHost = "service.korvi.test";

class DesktopWorld {
 public:
  // The daemon a world runs: the build tree's program on folders of the world's own (the tests), or the installation
  // below the stand-in Mac's platform root, every component laid out by this build's install rules, the daemon on
  // the installer's working space (its markers there) and resources (the system's CA bundle, with the cloud
  // stand-in's CA added).
  enum class Daemon { kBuilt, kInstalled };

  // Starts everything and waits until the daemon answers; serving() tells whether it did. `beforeDaemon`
  // runs once the stand-in Mac, the cloud and the folders exist and before the daemon starts, which reads the
  // machine's facts only then (its version, its architecture, a stored sign-in). The service's hosts of each of
  // `zones` ("us", "eu", "tw": backup., auth. and encryption-key.<zone>.korvi.example) lead to the cloud stand-in
  // too, which then answers the sign-in and the device's calls of those zones; the other zones stay unreachable.
  // With `keptFolder` the stand-in Mac (its platform root, with an installed daemon's working space, and its
  // world) and the cloud stand-in's objects and memory live in that folder and are taken over by the next world
  // on it (mac().resumed()).
  explicit DesktopWorld(const std::function<void(DesktopWorld&)>& beforeDaemon = {},
                        const std::vector<std::string>& zones = {}, Daemon daemon = Daemon::kBuilt,
                        const std::string& keptFolder = "");
  ~DesktopWorld();
  // The stand-in Mac's kept folder (tolvkit/testing/macos_standin.h) inside a world's `keptFolder`.
  static std::string keptMacFolder(const std::string& keptFolder) { return keptFolder + "/mac"; }
  DesktopWorld(const DesktopWorld&) = delete;
  DesktopWorld& operator=(const DesktopWorld&) = delete;

  bool serving() const { return serving_; }
  // Why the daemon does not serve: its standard error.
  std::string daemonOutput() const { return daemon_->stderrText(); }
  const korvi::testing::DaemonRun::Folders& folders() const { return folders_; }
  korvi::testing::DaemonRun& daemon() { return *daemon_; }
  tolvkit::testing::CloudStandin& cloud() { return *cloud_; }
  tolvkit::testing::MacosStandin& mac() { return *mac_; }
  // The installed app's program (Daemon::kInstalled), else "".
  const std::string& appProgram() const { return appProgram_; }
  // Logs `user` in at the Mac (uid 0: nobody is logged in): the console becomes theirs
  // (MacosStandin::setConsoleUser) and the world's folders let them pass to the daemon's socket. Needs root.
  void logIn(const RunAsUser& user);

 private:
  std::unique_ptr<tolvkit::testing::MacosStandin> mac_;
  std::unique_ptr<tolvkit::testing::CloudStandin> cloud_;
  tolvkit::testing::TempDir root_;
  korvi::testing::DaemonRun::Folders folders_;
  std::string appProgram_;
  std::unique_ptr<korvi::testing::DaemonRun> daemon_;
  bool serving_ = false;
};

class DesktopTest : public tolvmira::testing::GuiTest {
 protected:
  DesktopTest();
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // For a suite whose Mac differs from the stand-in's basic one, or whose daemon needs files in place before it
  // starts (a seeded database, say), or whose daemon reaches the service's zones: its SetUpTestSuite calls this.
  static void startWorld(const std::function<void(DesktopWorld&)>& beforeDaemon,
                         const std::vector<std::string>& zones = {});
  // The display is up and the daemon serves, or the test fails saying why.
  void SetUp() override;

  static DesktopWorld& world() { return *world_; }
  // This test's notification socket path (KORVI_UI_SOCKET).
  std::string notificationSocket() const { return dir_.file("ui.sock"); }
  // Grabs `widget` into the build tree's test-artifact folder as "<suite>.<test>-<step>.png".
  QImage screenshot(QWidget& widget, const QString& step) const;

  tolvkit::testing::TempDir dir_;

 private:
  static DesktopWorld* world_;
  tolvkit::testing::ScopedEnv daemonSocket_;
  tolvkit::testing::ScopedEnv workingSpace_;
  tolvkit::testing::ScopedEnv uiSocket_;
};

}  // namespace korvi::ui::testing

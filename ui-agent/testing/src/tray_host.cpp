#include <korvi-ui/testing/tray_host.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRect>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QSystemTrayIcon>

#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/leftover_sweep.h>

#include <korvi-ui/testing/program_in_path.h>

namespace korvi::ui::testing {

bool settlesOnScreen(const std::function<QRect()>& geometry) {
  QRect last;
  QElapsedTimer still;
  still.start();
  return tolvkit::testing::eventually([&] {
    QCoreApplication::processEvents();
    const QRect now = geometry();
    if (now != last || now.isEmpty() || !QGuiApplication::primaryScreen()->geometry().contains(now)) {
      last = now;
      still.restart();
      return false;
    }
    return still.elapsed() >= 250;
  });
}

TrayHost::TrayHost(std::optional<RunAsUser> user) {
  const std::string program = programInPath("trayer");
  if (program.empty()) {
    problem_ = "trayer is not in PATH: is the package trayer installed (scripts/install-deps.sh)?";
    return;
  }
  process_ = std::make_unique<tolvkit::process::SubProcess>(
      std::vector<std::string>{program, "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                               "--SetDockType", "true", "--expand", "true", "--transparent", "false"});
  process_->keepEnv(true);
  process_->setStdOutput(tolvkit::Path("/dev/null"), 0);
  process_->setStdError(tolvkit::Path("/dev/null"), 0);
  if (user) process_->setUser(user->uid, user->gid, {});
  tolvkit::testing::markAsTestOwn(*process_);
  const int pid = process_->forkBackground();
  tolvkit::testing::recordStartedInRun(pid);
  // Started as another account, a killed test's host is ended by the next test program on this note only.
  if (user) tolvkit::process::noteStartedAsAnotherAccount(pid);
  ready_ = tolvkit::testing::eventually([] {
    QCoreApplication::processEvents();
    return QSystemTrayIcon::isSystemTrayAvailable();
  });
  if (!ready_) problem_ = "trayer started but never took the tray's selection";
}

TrayHost::~TrayHost() {
  if (process_) process_->killChild();
}

}  // namespace korvi::ui::testing

// A real system tray on the test display: Debian's `trayer`, an XEmbed tray host, docked at the top of
// the screen, so that QSystemTrayIcon has a host, a place and a geometry. One per test program (start it
// in SetUpTestSuite, after the GUI environment is up); it ends with the object. Main thread only.
#pragma once

#include <memory>
#include <string>

namespace tolvkit::process {
class SubProcess;
}

namespace korvi::ui::testing {

class TrayHost {
 public:
  // Starts the host on $DISPLAY and waits until the tray's selection is owned; ready() tells whether it is.
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready.
  const std::string& problem() const { return problem_; }

 private:
  std::unique_ptr<tolvkit::process::SubProcess> process_;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace korvi::ui::testing

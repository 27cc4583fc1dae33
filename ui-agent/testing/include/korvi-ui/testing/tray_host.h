// A real system tray on the test display: Debian's `trayer`, an XEmbed tray host, docked at the top of
// the screen, so that QSystemTrayIcon has a host, a place and a geometry. One per test program (start it
// in SetUpTestSuite, after the GUI environment is up); it ends with the object. Main thread only. Started as another
// `user` (the test program must be root), it runs with that user's ids and no other group, as a session's tray does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <korvi-ui/testing/run_as_user.h>
#include <tolvmira-qt/testing/gui_environment.h>

class QRect;

namespace tolvkit::process {
class SubProcess;
}

namespace korvi::ui::testing {

class TrayHost {
 public:
  // Starts the host on $DISPLAY and waits until the tray's selection is owned; ready() tells whether it is.
  explicit TrayHost(std::optional<RunAsUser> user = std::nullopt);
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

// Waits, processing events, until `geometry` (an item's place on the screen) is final: non-empty, on the
// primary screen and unchanged for a quarter of a second. The host docks at the top right and widens as it
// takes an item in, so an item's first places may lie past the screen's edge. False when it never settles.
bool settlesOnScreen(const std::function<QRect()>& geometry);

// A suite of `Base` (a GUI test) with one tray host for all its cases; each case fails when the host
// is not ready.
template <class Base>
class WithTrayHost : public Base {
 protected:
  static void SetUpTestSuite() {
    tolvmira::testing::GuiEnvironment::get();
    host_ = new TrayHost();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(host_->ready()) << host_->problem();
  }

 private:
  static inline TrayHost* host_ = nullptr;
};

}  // namespace korvi::ui::testing

// A private accessibility stack for one test program: its own D-Bus session bus (dbus-daemon on a socket in
// a temporary folder) and on it the accessibility bus launcher, which starts the accessibility bus and,
// through it, the registry that programs announce their trees to. A Qt program joins when started with
// prepare(): it finds the accessibility bus through that session bus and, always on, exports its widgets.
// Nothing of the machine's own session or of another test program is reached.
//
// Start it once per test program (a suite's SetUpTestSuite), after the GUI environment is up: the registry
// takes $DISPLAY. ready() tells whether everything started; problem() says why not. It needs AT-SPI: a test
// skips first with TOLVKIT_SKIP_UNLESS(Need::kAtSpi) (problem() is then that skip's text), and a bus that
// does not start where the machine has it (the launcher refusing, a bus that takes no connections) is a failure. Main
// thread only; the nodes it hands out may be read on any thread while it lives. Everything started ends with the
// object.
//
// With an `owner`, the buses, the registry and the runtime folder handed to programs belong to that user, so a
// program started as that user joins (the accessibility bus admits its owner and root only); this program, as
// root, still reaches both buses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QString>

#include <tolvkit/testing/temp_dir.h>

#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/run_as_user.h>

namespace tolvkit::process {
class SubProcess;
}

namespace korvi::ui::testing {

class AccessibilityBus {
 public:
  explicit AccessibilityBus(std::optional<RunAsUser> owner = std::nullopt);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }

  // The session bus's address, as DBUS_SESSION_BUS_ADDRESS.
  const std::string& sessionAddress() const { return sessionAddress_; }
  // Points `program` (not yet started) at this session bus with Qt's accessibility always on.
  void prepare(tolvkit::process::SubProcess& program) const;
  // The registry's root: one child per program that announced itself.
  Accessible registry() const;
  // The root of the tree of the program running as `pid`, once it announced itself within `limit`.
  std::optional<Accessible> application(int pid, std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
  // The name of this object's QDBusConnection to the accessibility bus, open while it lives.
  const QString& connection() const { return accessibilityConnection_; }

 private:
  void start();
  // The process id of the bus name `service` on the accessibility bus, or -1.
  int processOf(const QString& service) const;

  std::optional<RunAsUser> owner_;
  tolvkit::testing::TempDir dir_;
  std::unique_ptr<tolvkit::process::SubProcess> sessionBus_;
  std::unique_ptr<tolvkit::process::SubProcess> launcher_;
  std::string sessionAddress_;
  QString sessionConnection_;
  QString accessibilityConnection_;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace korvi::ui::testing

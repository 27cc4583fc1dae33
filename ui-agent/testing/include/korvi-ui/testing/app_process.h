// A desktop program of the app run as a user runs it, for tests that work it from outside: started on the
// test display with the test's environment (so the daemon socket, working space and notification socket a
// DesktopTest sets), joined to the private accessibility session, and, when a browser is given, opening
// addresses in it. It is ended (and reaped) with the object when it still runs. Main thread only.
//
// Started as another `user` (the test program must be root), it runs with that user's ids and no other group;
// the environment's folders (HOME, the bus's runtime folder, the app's log folder) must then be that user's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/run_as_user.h>

namespace tolvkit::process {
class SubProcess;
}

namespace korvi::ui::testing {

class AccessibilityBus;
class ConsoleSession;
class SignInBrowser;

class AppProcess {
 public:
  // Starts `argv` (the program's path first); `browser` may be null. With `errorFile`, the program's standard error
  // is appended there with each Qt message's type first (typeQtMessages), for qtWarnings().
  AppProcess(std::vector<std::string> argv, const AccessibilityBus& bus, const SignInBrowser* browser = nullptr,
             std::optional<RunAsUser> user = std::nullopt, const std::string& errorFile = {});
  // Starts `argv` in `session`: as its user, in its home, with its notification socket (ConsoleSession::prepare).
  AppProcess(std::vector<std::string> argv, const AccessibilityBus& bus, const ConsoleSession& session,
             const SignInBrowser* browser = nullptr);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  int pid() const { return pid_; }
  // The root of its accessibility tree once it announced itself within `limit`.
  std::optional<Accessible> tree(std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
  // True while it has not ended.
  bool running();
  // Its wait status once it ended by itself within `limit`; -1 while it still runs then.
  int exitStatus(std::chrono::milliseconds limit = std::chrono::minutes(1));

 private:
  void start(const SignInBrowser* browser, const std::optional<RunAsUser>& user, const std::string& errorFile,
             const ConsoleSession* session);

  const AccessibilityBus& bus_;
  std::unique_ptr<tolvkit::process::SubProcess> process_;
  int pid_ = -1;
  std::optional<int> status_;
};

// Has Qt in `process` print each message as "<type>: <message>" (warning, critical, fatal, debug, info).
void typeQtMessages(tolvkit::process::SubProcess& process);
// The lines of `errorFile` that are Qt warnings, critical or fatal messages of a program started with
// typeQtMessages, in order; none when the file cannot be read.
std::vector<std::string> qtWarnings(const std::string& errorFile);

}  // namespace korvi::ui::testing

/*
 * Runs the program under test as a child process and gives access to its accessibility tree and
 * exit status. Both constructors end in start(), which finishes all settings before the fork; the
 * pid it yields is the key by which tree() finds the application on the bus. The exit status is
 * stored once known, and both running() and the destructor depend on that.
 */
#include <korvi-ui/testing/app_process.h>

#include <sstream>
#include <utility>

#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>

#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/console_session.h>
#include <korvi-ui/testing/sign_in_browser.h>

namespace korvi::ui::testing {

AppProcess::AppProcess(std::vector<std::string> argv, const AccessibilityBus& bus, const SignInBrowser* browser,
                       std::optional<RunAsUser> user, const std::string& errorFile)
    : bus_(bus), process_(std::make_unique<tolvkit::process::SubProcess>(std::move(argv))) {
  start(browser, user, errorFile, nullptr);
}

AppProcess::AppProcess(std::vector<std::string> argv, const AccessibilityBus& bus, const ConsoleSession& session,
                       const SignInBrowser* browser)
    : bus_(bus), process_(std::make_unique<tolvkit::process::SubProcess>(std::move(argv))) {
  start(browser, session.user(), {}, &session);
}

void AppProcess::start(const SignInBrowser* browser, const std::optional<RunAsUser>& user, const std::string& errorFile,
                       const ConsoleSession* session) {
  process_->keepEnv(true);
  if (!errorFile.empty()) {
    typeQtMessages(*process_);
    process_->setStdError(tolvkit::Path(errorFile), 0600);
  }
  bus_.prepare(*process_);
  if (browser != nullptr) browser->prepare(*process_);
  // The session takes precedence over the user. Its constructor passes a user too, so setUser() is
  // skipped here, yet the note after the fork is still made.
  if (session != nullptr) {
    session->prepare(*process_);
  } else if (user) {
    process_->setUser(user->uid, user->gid, {});
  }
  tolvkit::testing::markAsTestOwn(*process_);
  pid_ = process_->forkBackground();
  tolvkit::testing::recordStartedInRun(pid_);
  // Started as another account, a killed test's app is ended by the next test program on this note only.
  if (user) tolvkit::process::noteStartedAsAnotherAccount(pid_);
}

AppProcess::~AppProcess() {
  // A stored status means that the child was already reaped, and its pid may by then belong to
  // another process.
  if (!status_) process_->killChild();
}

std::optional<Accessible> AppProcess::tree(std::chrono::milliseconds limit) const {
  return bus_.application(pid_, limit);
}

bool AppProcess::running() { return exitStatus(std::chrono::milliseconds(0)) == -1; }

int AppProcess::exitStatus(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  try {
    // A finished child's status is kept by the first wait that reaps it, so every look goes through here.
    status_ = process_->wait(static_cast<unsigned>(limit.count()));
  } catch (const tolvkit::process::TimedOutException&) {
    // -1 stands for "still running" and is not stored, so a later call waits again.
    return -1;
  }
  return *status_;
}

void typeQtMessages(tolvkit::process::SubProcess& process) {
  process.setEnv("QT_MESSAGE_PATTERN", "%{type}: %{message}");
}

std::vector<std::string> qtWarnings(const std::string& errorFile) {
  std::vector<std::string> warnings;
  std::istringstream lines(tolvkit::testing::readFile(errorFile));
  for (std::string line; std::getline(lines, line);) {
    for (const char* type : {"warning: ", "critical: ", "fatal: "}) {
      // Only a prefix at the very start of a line counts, which needs the pattern set by
      // typeQtMessages(): "warning: x" is kept, "debug: warning: x" is not. Further lines of a
      // multi-line message are left out.
      if (line.rfind(type, 0) == 0) warnings.push_back(line);
    }
  }
  return warnings;
}

}  // namespace korvi::ui::testing

#include <korvi-ui/testing/app_process.h>

#include <utility>

#include <tolvkit/process/sub_process.h>

#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/sign_in_browser.h>

namespace korvi::ui::testing {

AppProcess::AppProcess(std::vector<std::string> argv, const AccessibilityBus& bus, const SignInBrowser* browser,
                       std::optional<RunAsUser> user)
    : bus_(bus), process_(std::make_unique<tolvkit::process::SubProcess>(std::move(argv))) {
  process_->keepEnv(true);
  bus.prepare(*process_);
  if (browser != nullptr) browser->prepare(*process_);
  if (user) process_->setUser(user->uid, user->gid, {});
  pid_ = process_->forkBackground();
}

AppProcess::~AppProcess() {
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
    return -1;
  }
  return *status_;
}

}  // namespace korvi::ui::testing

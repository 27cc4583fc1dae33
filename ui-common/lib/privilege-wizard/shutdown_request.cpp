#include <korvi-ui-common/privilege-wizard/shutdown_request.h>

#include <exception>
#include <string>
#include <vector>

#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/log/log.h>
#include <tolvkit/process/sub_process.h>

namespace korvi::ui {

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";
// The "restart/shut down" Apple event (class aevt, id rsdn) to the login window, which asks the user.
constexpr const char* kShutDownEvent =
    "tell application \"loginwindow\" to \xC2\xAB"
    "event aevtrsdn\xC2\xBB";

}  // namespace

void requestShutDownDialog() {
  try {
    tolvkit::process::SubProcess osascript(tolvkit::Path(Platform::systemPath(kOsascript)),
                                           std::vector<std::string>{"-e", kShutDownEvent});
    osascript.keepEnv(true);
    osascript.setStdInput(tolvkit::Path("/dev/null"));
    osascript.setStdOutput(tolvkit::Path("/dev/null"), 0644);
    osascript.setStdError(tolvkit::Path("/dev/null"), 0644);
    // Detached: the app may be gone before the dialog is.
    osascript.forkDaemon(true);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("privilege-wizard: cannot ask for the shut-down dialog: %s", e.what());
  }
}

}  // namespace korvi::ui

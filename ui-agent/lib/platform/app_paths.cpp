/*
 * Builds the paths the user interface works with. Paths into the app bundle go through
 * Platform::systemPath, data and log paths come from tolvkit, and the notification socket can be
 * moved by an environment variable.
 */
#include <korvi-ui/platform/app_paths.h>

#include <unistd.h>

#include <cstdlib>

#include <tolvkit/env/env.h>

#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/user_log_folder.h>

namespace korvi::ui {

namespace {

constexpr const char* kAppBundle = "/Applications/Korvi Backup.app";

}  // namespace

std::string resourcePath() { return Platform::systemPath(std::string(kAppBundle) + "/Contents/Resources"); }

std::string notifierBundlePath() {
  return Platform::systemPath(std::string(kAppBundle) + "/Contents/Korvi Backup Notifier.app");
}

std::string alertRelayPath() {
  return Platform::systemPath(std::string(kAppBundle) + "/Contents/Korvi Backup Daemon.app/Contents/MacOS/alert-relay");
}

std::string userDataPath() { return tolvkit::getWorkingSpacePath().posix_str(); }

std::string logPath() { return tolvkit::getLogDirPath().posix_str(); }

// With user id 501 and the log folder /tmp/space/log this gives
// /tmp/space/log/users/501/ui-501.txt.
std::string logFilePath() {
  const unsigned uid = ::geteuid();
  return korvi::user_log::folder(logPath(), uid) + "/ui-" + std::to_string(uid) + ".txt";
}

// An empty variable counts as unset and leaves the default.
std::string notificationSocketPath() {
  const char* moved = std::getenv(kNotificationSocketEnv);
  if (moved != nullptr && *moved != '\0') return moved;
  return kDefaultNotificationSocket;
}

}  // namespace korvi::ui

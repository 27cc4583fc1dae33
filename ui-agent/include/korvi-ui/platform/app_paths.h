// Where the desktop app finds its own files and its peers' sockets. The macOS absolute paths go
// through the daemon's one path map (Platform::systemPath, below KORVI_PLATFORM_ROOT off macOS);
// the data and log folders follow the daemon's working space (KORVI_WORKING_SPACE), so that the
// app reads and writes where the daemon it talks to does. The daemon's own socket is not here:
// it is Korvi::daemonSocketPath() (korvi-daemon/service/daemon_socket.h), the lookup every
// program that asks the daemon shares.
//
// Plain functions over the environment, read on every call; safe from any thread as long as
// nobody changes the environment.
#pragma once

#include <string>

namespace korvi::ui {

// The setting that moves the app's notification socket (tests, a second app on one machine).
inline constexpr const char* kNotificationSocketEnv = "KORVI_UI_SOCKET";
inline constexpr const char* kDefaultNotificationSocket = "/tmp/tolvern-backup-ui.sock";

// The app bundle's resource folder ("resource_path").
std::string resourcePath();
// The notifier's bundle, which the app starts with `open -a` for a notification.
std::string notifierBundlePath();
// The notification relay program inside the daemon's bundle.
std::string alertRelayPath();
// The daemon's working space ("user_data_path") and its log folder ("log_path"), below which the app's log goes.
std::string userDataPath();
std::string logPath();
// The app's log, "<logPath>/users/<uid>/ui-<uid>.txt" for the process's effective user: in the user's own log
// folder, which the daemon makes (korvi-daemon/utility/user_log_folder.h) and no other user can take first.
std::string logFilePath();
// Where the app listens for notification requests: KORVI_UI_SOCKET when set and not empty, else
// kDefaultNotificationSocket. A fixed path, not below the platform root: it is the app's own.
std::string notificationSocketPath();

}  // namespace korvi::ui

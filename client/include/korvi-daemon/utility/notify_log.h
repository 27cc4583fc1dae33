// The log of the notification programs, the relay and the notifier, which run as the user at the console:
// "notify-<uid>.log" in that user's own log folder (user_log_folder.h), which the daemon makes before it
// starts the relay. The user's relay and notifier both append to it (each holding "<log>.lock") and rotate
// it into "<log>_0" ... with the one count below.
//
// Plain functions; nothing throws; safe from any thread.
#pragma once

#include <string>

namespace korvi::notify_log {

// The rotated copies of a notification log, as core's Logger and the notifier's own writer count them.
inline constexpr int kRotateCount = 50;

// "<logFolder>/users/<uid>/notify-<uid>.log", `logFolder` being the daemon's log folder: the log of the user
// `uid`, or of the process's effective user.
std::string path(const std::string& logFolder, unsigned uid);
std::string path(const std::string& logFolder);

}  // namespace korvi::notify_log

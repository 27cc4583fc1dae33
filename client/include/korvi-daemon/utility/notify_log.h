// The log of the notification programs, the relay and the notifier, which run as the user at the console and
// write into the daemon's shared log folder (world-writable and sticky). A file there that another user made
// can be neither written nor replaced, so one file for all would keep only the first console user's lines:
// each user has a log of their own, "notify-<uid>.log", which that user's relay and notifier both append to
// (each holding "<log>.lock") and rotate into "<log>_0" ... with the one count below.
//
// Plain functions; nothing throws; safe from any thread.
#pragma once

#include <string>

namespace korvi::notify_log {

// The rotated copies of a notification log, as core's Logger and the notifier's own writer count them.
inline constexpr int kRotateCount = 50;

// "<logFolder>/notify-<uid>.log": the log of the user `uid`, or of the process's effective user.
std::string path(const std::string& logFolder, unsigned uid);
std::string path(const std::string& logFolder);

}  // namespace korvi::notify_log

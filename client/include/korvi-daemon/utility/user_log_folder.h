// The log folders of the desktop programs, one per user. The daemon's log folder takes names from
// root alone: a name another user could add there (a hard link to a file only root may read, which
// passes for root's own once its other name is gone) would be opened, rotated and packed as root's.
// The programs that run as a user (the app, the relay, the notifier) write in "<log folder>/users/<uid>",
// which root makes for that user (mode 0700, the user's): no other account can take it first, and
// what the user puts there is judged as that user's only.
//
// Plain functions; nothing throws; safe from any thread.
#pragma once

#include <string>

namespace korvi::user_log {

// "<logFolder>/users/<uid>": the folder of the logs of the user `uid`.
std::string folder(const std::string& logFolder, unsigned uid);

// Makes the folder of `uid` when it is missing: "<logFolder>/users" (0755, the effective user's) and
// in it the user's own folder, mode 0700, owned by `uid` and the user's primary group. `logFolder`
// must be a folder of the effective user that no other user may write. An entry at the user's name
// that is not a folder of that user's is set aside ("<name>.set-aside-XXXXXX") and a fresh folder
// made. A process that is not root can prepare its own folder only. False with errno set on failure.
bool prepare(const std::string& logFolder, unsigned uid);

}  // namespace korvi::user_log

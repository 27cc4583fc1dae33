// The files of a log that several programs append to: its lock file and its numbered old copies.
// Every writer of one log (core's Logger, the notifier's own logger) holds "<log>.lock" across its
// append and its rotation, and rotates with rotateLogFiles, so that the copies form one history.
//
// Plain functions; the caller holds the lock where it says so. Nothing throws.
#pragma once

#include <string>

namespace tolvkit::log {

// "<log>.lock", created with mode 0600 and opened without following a link (tolvkit/fs/own_file.h).
// flock(2) it exclusively around a write; the descriptor is the caller's. -1 when it cannot be opened.
int openLogLock(const std::string& log);

// Moves `log` to "<log>_0", shifting the old copies "<log>_0".."<log>_<count-3>" up by one, so that
// "_0" is the newest and count - 1 old copies remain at most. A missing copy is skipped. The caller
// holds the log's lock and makes the new, empty log itself. 0, or -1 when `log` could not be moved.
int rotateLogFiles(const std::string& log, int count);

// Compresses `log` into the gzip file "<log>.gz" (mode 0600, replacing an older one) and removes
// `log`. The archive is written as "<log>.gz.partial" and renamed into place once whole, and `log`
// goes only after that: a kill at any moment leaves the older "<log>.gz" or the whole new one beside
// `log` or without it, and at most a "<log>.gz.partial" that the next call for `log` replaces. The
// folder is synced after the rename and before the removal, so that a crash of the machine, too, never
// keeps the removal without the archive. Every name is reached only as this process's own file
// (tolvkit/fs/own_file.h), so in a folder others may write what someone planted at one is removed or
// replaced, never read, written or compressed. 0; or -1 with errno set (ENOENT when `log` is missing or
// was not ours, EISDIR when a folder holds "<log>.gz"), and then `log` and "<log>.gz" stay as they
// were, except when the folder cannot be synced: the new archive then stays beside `log`. Safe from
// any thread for different logs.
int compressLogFile(const std::string& log);

// Gives the log `name` in the folder `folder` (a descriptor) a file of its own again when a further name was made
// for it elsewhere (a hard link, which some systems let any user make of a file they cannot write): its content is
// copied, through the descriptor it was judged on, into a new file of mode 0600 that then replaces it at `name`.
// The history stays at the log's name, and the file the other names lead to is never written again, nor changed.
// Only for a folder that no one but its owner may change, as the caller judged it: in one others may write, a file
// at the name could be someone's link to another file, which must never be read into a log. The copy is made as
// "<name>.one-name" (one a killed call left is replaced) and synced before the rename: a crash at any moment
// leaves the whole copy or the linked file at `name`, which the next call carries again.
// 1 with `carried` the bytes copied; 0 when there was nothing to do (no file of the effective user's at `name`, or
// one with a single name); -1 with errno set, `name` then left as it was and no copy left. Never throws.
int carryLinkedLog(int folder, const std::string& name, long long& carried);

}  // namespace tolvkit::log

// The handler of "upload_debug": logs a few facts about the machine, packs the daemon's log
// folder and the console user's (root's files only from a folder only root adds names to, the
// console user's own, within the bounds below, as "users/<uid>/<name>"; links and other users'
// files never; what is left out is logged), its crash and panic reports and
// consistent, credential-free copies of the two local databases into "debug.tar" (gzip-compressed tar, mode 0600) in
// the working space, and puts it into the object store under "debug/<main account id>/<device id>", fetching new
// object-store credentials when none are cached or the cached ones are refused.
//
// The outcome is only logged: handle() returns whether or not the bundle went out. Two debug
// uploads must not run at once (the bundle's path is fixed); the worker's unique event ensures it.
#pragma once

#include <cstddef>
#include <string>

#include <korvi-daemon/event_handlers/async_handler.h>

class UploadDebugHandler : public AsyncHandler {
 public:
  // What the console user's files may add to the bundle, wherever they lie: how many, the bytes of one,
  // and the bytes of all (the user's logs rotate at 1 MiB).
  static constexpr size_t kUserFilesMax = 256;
  static constexpr unsigned long long kUserFileBytesMax = 4ULL << 20;
  static constexpr unsigned long long kUserBytesMax = 64ULL << 20;

  void handle(const AsyncEvent& event) override;

  // Writes the bundle to `target`, replacing it; errors of the archive library raise the
  // zipper's exceptions. Unreadable parts are logged and left out.
  static void packDebugLogs(const std::string& target);
};

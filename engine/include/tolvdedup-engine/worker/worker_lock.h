// The lock file "stream_worker.lock" and status file "stream_worker.status" in a
// repository root, which let the processes that want a worker for that root join,
// start or stop the one worker, and the worker's own "stream_worker.hold". Only the flock of the lock file excludes:
// every lock() opens its own descriptor, so two holders in one process exclude each other too. Status writes replace
// the whole file atomically; nothing is kept in memory.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <json/value.h>

#include <tolvkit/path/path.h>

namespace tolvkit {
class ScopedFd;
class ScopedFlock;
}  // namespace tolvkit

namespace DedupEngine::Worker {

class WorkerLock {
 public:
  struct Info {
    int pid = -1;  // -1: no worker
    std::string cmd;
    tolvkit::Path dataSocket;
    tolvkit::Path ctrlSocket;

    Info() = default;
    Info(int pid, std::string cmd, tolvkit::Path dataSocket, tolvkit::Path ctrlSocket)
        : pid(pid), cmd(std::move(cmd)), dataSocket(std::move(dataSocket)), ctrlSocket(std::move(ctrlSocket)) {}

    // Whether `pid` still runs the program named `cmd`; a recycled pid does not count.
    bool isAlive() const;
  };

  static tolvkit::Path get_lock_path(const tolvkit::Path& root);
  static tolvkit::Path get_worker_status_path(const tolvkit::Path& root);
  static tolvkit::Path get_hold_path(const tolvkit::Path& root);

  // The worker's own hold of `root`, taken before it writes anything there and kept until the
  // process ends: an exclusive, non-blocking flock of "stream_worker.hold" (made 0600 when
  // missing), not of the folder, which whoever opened it while it was open to others could hold
  // for ever (the lock file is the launchers', held while they start the worker). Locked
  // "repository [..] is held by the running worker [pid] ([command])", the holder as the platform
  // reports it (pid -1 when it cannot tell), while another process holds it: refused at once, as a
  // worker holds it for as long as it serves. Null when the folder does not exist.
  static std::unique_ptr<tolvkit::ScopedFd> holdRoot(const tolvkit::Path& root);
  // Waits for the exclusive lock on the existing lock file (FileNotExist when missing), at most
  // LOCK_WAIT_BOUND: Locked naming the holder after that. A lock file others could open is given a
  // new file first, whoever holds the old one (tolvkit::os::lockPrivately).
  static std::unique_ptr<tolvkit::ScopedFlock> lock(const tolvkit::Path& root);
  // Makes the root its owner's alone (0700, and no group or other bits anywhere below it: what
  // an older release left open is closed), creates the lock file (0600) when missing, locks it (as
  // lock()) and reads the status: the Info only when it names a live worker, else the empty Info;
  // the error JSON of a failed start-up or null. The other lock files and caches that were open to
  // others (see isRenewedOnTightening) get new files under the lock while no worker runs (one that
  // runs writes them); until then they keep their bits, and a renewal cut short is taken up again.
  static std::tuple<std::unique_ptr<tolvkit::ScopedFlock>, Info, Json::Value> lockAndGet(const tolvkit::Path& root);
  // FileNotExist for a missing or empty status file; a status that stays unreadable over
  // 30 loads 500 ms apart raises the last load error.
  static std::pair<Info, Json::Value> getStatus(const tolvkit::Path& root);
  static void setStatus(const tolvkit::Path& root, const Info& info);
  static void setStatusError(const tolvkit::Path& root, const std::exception_ptr& error);
  static void clearStatus(const tolvkit::Path& root);
  // A missing status file is no error.
  static void removeStatus(const tolvkit::Path& root);

  // Whether `file`, found below a repository root that is being closed to others, is one of its
  // lock files or caches ("stream_worker.lock", "@data/repo_lock", every "file_map.db", all below
  // "@read_cache"): those are given new files (tolvkit::restrictToOwner with renewal), so that a
  // descriptor opened while the file was open to others neither holds the lock nor reads the
  // cache's later content. The other data files keep their files.
  static bool isRenewedOnTightening(const tolvkit::Path& file);
};

}  // namespace DedupEngine::Worker

#include <tolvdedup-engine/worker/worker_lock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/bounded_lock.h>
#include <tolvkit/os/json_file.h>
#include <tolvkit/os/private_lock.h>
#include <tolvkit/platform/lock_holders.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;
using tolvkit::Path;

namespace {

constexpr int kStatusLoadAttempts = 30;
constexpr int kStatusLoadPauseMs = 500;

Json::Value statusJson(int pid, const std::string& cmd, const std::string& dataSocket, const std::string& ctrlSocket) {
  Json::Value v(Json::objectValue);
  v["pid"] = pid;
  v["cmd"] = cmd;
  v["data_socket"] = dataSocket;
  v["ctrl_socket"] = ctrlSocket;
  return v;
}

}  // namespace

bool WorkerLock::Info::isAlive() const {
  if (pid < 0) return false;
  if (!tolvkit::process::isAlive(pid)) return false;
  try {
    return tolvkit::process::getProcCmd(pid) == cmd;
  } catch (const ex::NotFound&) {
    return false;
  }
}

Path WorkerLock::get_lock_path(const Path& root) {
  Path p = root;
  return p.join("stream_worker.lock");
}

Path WorkerLock::get_worker_status_path(const Path& root) {
  Path p = root;
  return p.join("stream_worker.status");
}

Path WorkerLock::get_hold_path(const Path& root) {
  Path p = root;
  return p.join("stream_worker.hold");
}

namespace {

// A descriptor that keeps its flock for as long as it is open.
class HeldFd : public tolvkit::ScopedFd {
 public:
  HeldFd(const Path& path, int flags, int operation)
      : tolvkit::ScopedFd(path, flags, 0600), lock_(*this, operation, true) {}

 private:
  tolvkit::ScopedFdFlock lock_;
};

}  // namespace

std::unique_ptr<tolvkit::ScopedFd> WorkerLock::holdRoot(const Path& root) {
  // Not the folder itself: a lock on a folder cannot be given a new file, and whoever opened the folder while it
  // was open to others would hold it after it was made private. A file the worker made in the folder can.
  const Path hold = get_hold_path(root);
  try {
    return std::make_unique<HeldFd>(hold, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOCK_EX | LOCK_NB);
  } catch (const ex::FileNotExist&) {
    return nullptr;
  } catch (const ex::Locked&) {
    // Only a worker of the root holds it, for as long as it serves: waiting for it would not end sooner.
    std::optional<tolvkit::platform::LockHolder> holder;
    try {
      const tolvkit::ScopedFd file(hold, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      holder = tolvkit::platform::flockHolder(file.getFd());
    } catch (const ex::Exception&) {
      // Gone meanwhile: the holder cannot be told.
    }
    const tolvkit::platform::LockHolder named = holder.value_or(tolvkit::platform::LockHolder{});
    TOLV_THROW(ex::Locked, "repository [%s] is held by the running worker [%d] (%s)", root.posix_str().c_str(),
               named.pid, named.command.c_str());
  }
}

std::unique_ptr<tolvkit::ScopedFlock> WorkerLock::lock(const Path& root) {
  return tolvkit::os::lockPrivately(get_lock_path(root), LOCK_EX, LOCK_WAIT_BOUND);
}

bool WorkerLock::isRenewedOnTightening(const Path& file) {
  const std::vector<Path> parts = file.split();
  if (parts.size() < 2) return false;
  const std::string name = parts.back().posix_str();
  if (name == get_lock_path(Path("")).posix_str() || name == getFileMapPath(Path("")).posix_str()) return true;
  if (name == REPO_LOCK_FILENAME && parts[parts.size() - 2].posix_str() == REPO_DIRNAME) return true;
  return std::any_of(parts.begin(), parts.end() - 1,
                     [](const Path& part) { return part.posix_str() == REPO_DIR_READ_CACHE; });
}

std::tuple<std::unique_ptr<tolvkit::ScopedFlock>, WorkerLock::Info, Json::Value> WorkerLock::lockAndGet(
    const Path& root) {
  const Path lockPath = get_lock_path(root);
  // Another user who could open the lock file (or the root, which the worker locks) could hold it
  // and stop every backup; nor may anyone but the owner read the repository's data.
  if (::chmod(root.posix_str().c_str(), 0700) != 0 && errno != ENOENT) {
    ex::throwErrnoError(errno, "failed to chmod[%s]", root.posix_str().c_str());
  }
  const int fd = ::open(lockPath.posix_str().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    ex::throwErrnoError(errno, "failed to create[%s]", lockPath.posix_str().c_str());
  }
  // A repository an older release made readable by everyone is made its owner's when next opened:
  // nobody else can reach anything in it after this. Whoever opened a lock file then may hold it
  // still: the lock is taken on a new one (lock()).
  tolvkit::Restriction restriction = tolvkit::restrictToOwnerButRenewals(root, isRenewedOnTightening);
  if (!restriction.linked.empty()) TOLV_LOG_WARN("%s", tolvkit::linkedLeftNote(root, restriction.linked).c_str());
  std::vector<Path>& renewals = restriction.renewals;
  auto handle = lock(root);
  std::pair<Info, Json::Value> status;
  try {
    status = getStatus(root);
  } catch (const ex::FileNotExist&) {
    status = {Info(), Json::Value()};
  }
  const bool live = status.first.isAlive();
  // Only the repository's worker writes its caches, and no other launcher starts one while the lock is
  // ours: with none running, the caches others may have opened get new files and nothing written to the
  // old ones is lost. With one running, they wait for a start without one.
  if (!live) {
    // The lock file got its new file as it was taken.
    renewals.erase(std::remove_if(renewals.begin(), renewals.end(),
                                  [&](const Path& file) { return file.posix_str() == lockPath.posix_str(); }),
                   renewals.end());
    tolvkit::renewFiles(renewals);
  }
  if (live) return {std::move(handle), std::move(status.first), std::move(status.second)};
  return {std::move(handle), Info(), std::move(status.second)};
}

std::pair<WorkerLock::Info, Json::Value> WorkerLock::getStatus(const Path& root) {
  const Path path = get_worker_status_path(root);
  struct stat st {};
  if (::lstat(path.posix_str().c_str(), &st) != 0)
    ex::throwErrnoError(errno, "failed to stat[%s]", path.posix_str().c_str());
  if (st.st_size == 0) TOLV_THROW(ex::FileNotExist, "file is not ready[%s]", path.posix_str().c_str());

  // The worker replaces the file by rename; a reader may meet it mid-replacement.
  Json::Value doc;
  for (int attempt = 1;; ++attempt) {
    try {
      doc = tolvkit::os::jsonLoad(path);
      break;
    } catch (const ex::Exception&) {
      tolvkit::msleep(kStatusLoadPauseMs);
      // Going on with an empty document would report pid 0 as a worker; the caller needs the error.
      if (attempt == kStatusLoadAttempts) throw;
    }
  }
  if (doc.isObject() && doc.isMember("error")) return {Info(), doc["error"]};
  Info info(tolvkit::fmt::as_int(doc, "pid"), tolvkit::fmt::as_string(doc, "cmd"),
            Path(tolvkit::fmt::as_string(doc, "data_socket")), Path(tolvkit::fmt::as_string(doc, "ctrl_socket")));
  return {std::move(info), Json::Value()};
}

void WorkerLock::setStatus(const Path& root, const Info& info) {
  tolvkit::os::jsonDump(get_worker_status_path(root),
                        statusJson(info.pid, info.cmd, info.dataSocket.posix_str(), info.ctrlSocket.posix_str()));
}

void WorkerLock::clearStatus(const Path& root) {
  tolvkit::os::jsonDump(get_worker_status_path(root), statusJson(-1, "", "", ""));
}

void WorkerLock::setStatusError(const Path& root, const std::exception_ptr& error) {
  Json::Value errorJson;
  try {
    std::rethrow_exception(error);
  } catch (const ex::Exception& e) {
    errorJson = e.toJson();
  } catch (...) {
    errorJson = ex::Exception("").toJson();
  }
  Json::Value doc(Json::objectValue);
  doc["error"] = errorJson;
  tolvkit::os::jsonDump(get_worker_status_path(root), doc);
}

void WorkerLock::removeStatus(const Path& root) {
  const Path path = get_worker_status_path(root);
  if (::unlink(path.posix_str().c_str()) != 0 && errno != ENOENT) {
    ex::throwErrnoError(errno, "unlink failed. path=[%s]", path.posix_str().c_str());
  }
}

}  // namespace DedupEngine::Worker

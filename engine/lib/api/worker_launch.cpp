#include <tolvdedup-engine/api/worker_launch.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/platform/bound_sockets.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/owned_dir.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/protocol/errors.h>
#include <tolvdedup-engine/worker/shm_name.h>
#include <tolvdedup-engine/worker/start_report.h>
#include <tolvdedup-engine/worker/worker.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

void prepareSocketDir(const tolvkit::Path& dir) {
  // Another user's folder, or one others may write into, would let them replace a socket
  // by their own and receive the keys an open-stream request carries; left in place it
  // would stop every backup. A name in /tmp is planted again whenever the folder is gone (a cleaner, a reboot):
  // what each plant left aside must not pile up.
  tolvkit::claimOwnedDirKeepingLastSetAside(dir, 0700);
}

tolvkit::Path socketDir() { return tolvkit::Path(std::string(SZ_SOCKET_DIR) + "-" + std::to_string(::geteuid())); }

namespace {

enum class Liveness { kLive, kDead, kUnknown };

// Whether a listener holds the socket file `path`, told by a connect: unlike the table of bound sockets, it reaches a
// listener in any network namespace that shares the folder. Refused: no socket listens there any more.
Liveness connectProbe(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return Liveness::kUnknown;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a listener whose queue is full is live, and says so at once (EAGAIN).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Liveness::kUnknown;
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int err = result == 0 ? 0 : errno;
  ::close(fd);
  if (err == 0 || err == EAGAIN || err == EINPROGRESS) return Liveness::kLive;
  if (err == ECONNREFUSED || err == ENOENT) return Liveness::kDead;
  TOLV_LOG_ERROR("cannot tell whether the socket [%s] is live, kept: errno[%d]", path.c_str(), err);
  return Liveness::kUnknown;
}

}  // namespace

void removeDeadSockets(const tolvkit::Path& dir) {
  // The folder is listed before the table is read: a worker that binds after the listing is not
  // among the files, and every listed socket was bound before the read, so a live one is in the
  // table. The other order takes a socket bound between the two for a dead one and removes a
  // live worker's socket, leaving it unreachable.
  std::vector<std::string> sockets;
  std::error_code error;
  std::filesystem::directory_iterator it(dir.posix_str(), error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    // Placeholders are regular files: a launch in progress holds them for its worker.
    if (it->is_socket(typeError)) sockets.push_back(it->path().string());
  }
  if (error) TOLV_LOG_ERROR("failed to list [%s]: %s", dir.posix_str().c_str(), error.message().c_str());
  if (sockets.empty()) return;
  std::set<std::string> bound;
  try {
    // The table is no snapshot: sockets closing while it is read can hide a live one from that read. A
    // socket is taken for dead only when two reads miss it.
    bound = tolvkit::platform::currentBoundSockets().boundPaths();
    bound.merge(tolvkit::platform::currentBoundSockets().boundPaths());
  } catch (const ex::Exception& e) {
    // Without the table a live worker's socket cannot be told from a dead one's: keep them all.
    TOLV_LOG_ERROR("stale sockets in [%s] kept: %s", dir.posix_str().c_str(), e.what());
    return;
  }
  for (const std::string& socket : sockets) {
    // The table spares this namespace's live workers a connect; it knows nothing of other namespaces.
    if (bound.count(socket) != 0 || connectProbe(socket) != Liveness::kDead) continue;
    if (::unlink(socket.c_str()) == 0) {
      TOLV_LOG_ERROR("removed the socket of a dead worker [%s]", socket.c_str());
    } else if (errno != ENOENT) {
      TOLV_LOG_ERROR("failed to remove the stale socket [%s], errno[%d]", socket.c_str(), errno);
    }
  }
}

}  // namespace DedupEngine::Worker

namespace DedupEngine::API {

namespace ex = tolvkit::exception;
using tolvkit::Path;
using Worker::WorkerLock;

WorkerConnection::WorkerConnection() = default;
WorkerConnection::WorkerConnection(WorkerConnection&&) noexcept = default;
WorkerConnection& WorkerConnection::operator=(WorkerConnection&&) noexcept = default;
WorkerConnection::~WorkerConnection() = default;

void retryDecorator(const std::function<bool()>& fn, int retryLimit, int intervalMilli) {
  retryDecorator(fn, retryLimit, intervalMilli, intervalMilli);
}

void retryDecorator(const std::function<bool()>& fn, int retryLimit, int intervalMilli, int firstIntervalMilli) {
  int pause = std::min(firstIntervalMilli, intervalMilli);
  for (int retries = 0;; ++retries) {
    if (fn()) return;
    if (retries > retryLimit)
      TOLV_THROW(ex::Exception, "exceed max retry: [%d/%d/%d]", retries, retryLimit, intervalMilli);
    tolvkit::msleep(pause);
    pause = std::min(std::max(pause * 2, 1), intervalMilli);
  }
}

// A worker that outlived its launcher's wait for it ends; it must not end while that wait goes on.
static_assert(std::chrono::milliseconds(static_cast<int64_t>(kWorkerRetryLimit) * kWorkerRetryIntervalMilli) <
              Worker::Worker::kFirstClientWait);

Path workerProgramPath() { return Path::exePath().dirname().join(Worker::SZ_WORKER_PROGRAM); }

namespace {

std::mutex gStarterMarkMutex;
std::string gStarterMark;

std::string workerStarterMark() {
  const std::lock_guard<std::mutex> lock(gStarterMarkMutex);
  return gStarterMark;
}

}  // namespace

void setWorkerStarterMark(const std::string& mark) {
  if (mark.find(' ') != std::string::npos) TOLV_THROW(ex::InvalidArgument, "a starter mark is one word");
  const std::lock_guard<std::mutex> lock(gStarterMarkMutex);
  gStarterMark = mark;
}

namespace {

// A placeholder file, so that no other launch picks the same name; the worker binds in its place.
// Removed again unless the launch keeps it: the folder outlives every launch.
tolvkit::ScopedTempFile reserveSocketName(const char* baseName) {
  return tolvkit::ScopedTempFile(Worker::socketDir().join(std::string(baseName) + ".sock"), true);
}

// A worker that published a start-up error lets go of the root, then of its report, and ends: waited for, the
// next start of the root meets the cause again, not that worker. One that does not end within the bound is left.
void awaitFailedWorkerEnd(Worker::StartReport& report, const Path& root) {
  const auto steadyNow = [] {
    const timespec now = tolvkit::getSteadyTimestamp();
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto deadline = steadyNow() + Worker::Worker::kEndBound;
  int pause = kWorkerFirstRetryIntervalMilli;
  while (!report.ended()) {
    if (steadyNow() >= deadline) {
      TOLV_LOG_ERROR("the worker of [%s] that failed its start did not end within [%lld] s", root.posix_str().c_str(),
                     static_cast<long long>(Worker::Worker::kEndBound.count()));
      return;
    }
    tolvkit::msleep(pause);
    pause = std::min(pause * 2, kWorkerRetryIntervalMilli);
  }
}

WorkerLock::Info launchWorker(const Path& root, int mode, const Path& program) {
  TOLV_LOG_INFO("Launch worker [%s]", root.posix_str().c_str());
  WorkerLock::removeStatus(root);
  const Path socketDir = Worker::socketDir();
  Worker::prepareSocketDir(socketDir);
  Worker::removeDeadSockets(socketDir);
  Worker::removeLeftSharedMem(tolvkit::SHMDIRPATH.posix_str(), false);
  if (::access(program.posix_str().c_str(), F_OK) != 0) {
    TOLV_THROW(ex::FileNotExist, "cannot find worker path [%s]", program.posix_str().c_str());
  }
  tolvkit::ScopedTempFile dataName = reserveSocketName(SZ_WORKER_SOCKET_FILE);
  tolvkit::ScopedTempFile ctrlName = reserveSocketName(SZ_WORKER_CONTROL_SOCKET_FILE);
  const Path dataSocket = dataName.getPath();
  const Path ctrlSocket = ctrlName.getPath();
  // A worker that refuses the root, fails before its status or dies is heard of at once, not after every poll.
  Worker::StartReport report;
  tolvkit::process::SubProcess worker(
      program, {"-o", dataSocket.posix_str(), "-c", ctrlSocket.posix_str(), "-r", root.posix_str(), "-m",
                std::to_string(mode), "-s", std::to_string(report.workerEnd())});
  worker.addFdPreserved(report.workerEnd());
  worker.keepEnv(true);
  // The worker outlives this process by design, so it carries the mark without dying with it.
  if (const std::string mark = workerStarterMark(); !mark.empty()) {
    const auto [name, value] = tolvkit::process::starterMarkOf(mark);
    worker.setEnv(name, value);
  }
  worker.forkDaemon(false);
  report.closeWorkerEnd();

  WorkerLock::Info info;
  Json::Value error;
  const std::string statusPath = WorkerLock::get_worker_status_path(root).posix_str();
  const auto published = [&] {
    // Most polls find nothing yet; they need not pay for an exception.
    struct stat st {};
    if (::stat(statusPath.c_str(), &st) != 0 || st.st_size == 0) return false;
    try {
      std::tie(info, error) = WorkerLock::getStatus(root);
      return true;
    } catch (const ex::FileNotExist&) {
      return false;
    }
  };
  retryDecorator(
      [&] {
        if (published()) return true;
        if (!report.ended()) return false;
        // The worker publishes before it lets go of the report: a status now is its own.
        if (published()) return true;
        report.throwEnd(program.posix_str(), root.posix_str());
      },
      // A worker is up well within one interval: a first pause of a whole one would be most of each
      // backup's start.
      kWorkerRetryLimit, kWorkerRetryIntervalMilli, kWorkerFirstRetryIntervalMilli);
  if (!error.isNull()) {
    awaitFailedWorkerEnd(report, root);
    ex::DedupEngine::throwDedupFromJson(error);
  }
  dataName.preserve();
  ctrlName.preserve();
  return info;
}

WorkerLock::Info findOrLaunch(const Path& root, int mode, const Path& program) {
  auto [lock, info, error] = WorkerLock::lockAndGet(root);
  if (info.pid >= 0 && error.isNull()) {
    TOLV_LOG_ERROR("Worker Exist, just connect to it[%s]", root.posix_str().c_str());
    return info;
  }
  return launchWorker(root, mode, program);
}

std::unique_ptr<Worker::Client> connectTo(const Path& socket, int workerPid) {
  auto client = std::make_unique<Worker::Client>();
  client->connect(socket.posix_str());
  // Whoever listens there receives the account's keys: it must be the recorded worker.
  const auto peer = tolvkit::platform::currentPeerCredentials().peerOf(client->fd());
  if (!peer || peer->pid != workerPid || peer->uid != ::geteuid()) {
    TOLV_THROW(ex::NoPerm, "socket [%s] is not served by worker [%d]: peer pid[%d], uid[%u]",
               socket.posix_str().c_str(), workerPid, peer ? peer->pid : -1, peer ? peer->uid : 0u);
  }
  return client;
}

bool attempt(const Path& root, int mode, const Path& program, WorkerConnection& out) {
  const WorkerLock::Info info = findOrLaunch(root, mode, program);
  try {
    WorkerConnection conn;
    conn.pid = info.pid;
    conn.data = connectTo(info.dataSocket, info.pid);
    conn.control = connectTo(info.ctrlSocket, info.pid);
    conn.data->sendRequest(Worker::CMD_CHECK_CONNECTION_ACCEPT, Worker::RequestCmd::CheckConnectionAccept{});
    Worker::ResponseCmd::CheckConnectionAccept response;
    Worker::ResponseCmd::Notify notify;
    long long noLimit = LLONG_MIN;
    conn.data->recvResponse(Worker::CMD_CHECK_CONNECTION_ACCEPT, response, notify, noLimit);
    Worker::throwIfErr(notify.err);
    Worker::throwIfErr(response.err);
    out = std::move(conn);
    return true;
  } catch (const ex::Disconnect&) {
    // The worker is ending; wait until it has gone so that the next attempt starts a new one.
    retryDecorator([&] { return !info.isAlive(); }, kWorkerRetryLimit, kWorkerRetryIntervalMilli);
    TOLV_LOG_INFO("Disconnect during connect to worker, retry");
    return false;
  }
}

}  // namespace

WorkerConnection connectWorker(const Path& root, int mode, const Path& program) {
  WorkerConnection conn;
  retryDecorator([&] { return attempt(root, mode, program, conn); }, kWorkerRetryLimit, kWorkerRetryIntervalMilli);
  return conn;
}

}  // namespace DedupEngine::API

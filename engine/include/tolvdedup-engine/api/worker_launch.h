// How a backup stream finds the engine worker of its repository root: it joins the worker
// recorded in the root's status file, or starts the worker program and waits until the
// worker reports its sockets or ends its start-up without them (its start report,
// tolvdedup-engine/worker/start_report.h: a refusal, a failure or its death is heard of at the
// next poll), then connects a data and a control client and has the worker
// accept the connection. The root's worker lock is held while the status is read, the
// program started and its readiness awaited, so clients of one root, in one process or in
// several, never start two workers. A launch first removes the sockets dead workers left in the
// shared socket folder. A worker whose start failed is waited for until it has let go of the root
// (at most Worker::kEndBound, which is logged when reached): the next start meets the cause again.
//
// Blocking; every wait goes through the time seam (tolvkit/time/time_source.h). Errors:
// FileNotExist "cannot find worker path [..]", the error the worker wrote into its status or its
// start report (Locked "repository [..] is held by the running worker [pid] ([command])" among
// them), Exception "the worker [program] of [root] ended before it reported its start" for one
// that ended without either, Exception "exceed max retry: [..]" when a worker that lives never
// reports, the errors of the lock, the socket folder and the clients (FailedConnect,
// DedupException).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>

namespace DedupEngine::Worker {
class Client;

// The base of the folders of the worker socket files; each effective user has its own,
// private to it, since the open-stream request carries the account's keys.
inline constexpr char SZ_SOCKET_DIR[] = "/tmp/tolvdedup-engine";
// File name of the worker program, found beside the running executable.
inline constexpr char SZ_WORKER_PROGRAM[] = "KorviBackupEngine";

// Creates `dir` with mode 0700 when missing. Whatever else holds the name (not a directory
// owned by the effective user and writable by nobody else: another user's folder, a link, a
// file) is set aside and a fresh folder made, and what earlier launches set aside there is removed
// (tolvkit::claimOwnedDirKeepingLastSetAside); errors as it raises.
void prepareSocketDir(const tolvkit::Path& dir);

// The effective user's folder of worker socket files, "<SZ_SOCKET_DIR>-<euid>": engines of two
// accounts never meet at one name. Workers started by an earlier release keep the sockets their
// status names.
tolvkit::Path socketDir();

// Removes the socket files in `dir` that no live socket is bound to any more: those of workers
// that were killed. Placeholder files and the sockets of live workers stay, those of workers in
// other network namespaces (containers sharing the folder) too: a socket this namespace does not
// show bound is judged by a connect to it, which a live worker accepts as a client that leaves at
// once. Never raises: a failure is logged and leaves the files.
void removeDeadSockets(const tolvkit::Path& dir);
}  // namespace DedupEngine::Worker

namespace DedupEngine::API {

inline constexpr char SZ_WORKER_SOCKET_FILE[] = "korvi_bkp_worker";
inline constexpr char SZ_WORKER_CONTROL_SOCKET_FILE[] = "korvi_bkp_worker-control";
inline constexpr int kWorkerRetryLimit = 3000;
inline constexpr int kWorkerRetryIntervalMilli = 400;
inline constexpr int kWorkerFirstRetryIntervalMilli = 5;  // the first pause waiting for a started worker

// Calls `fn` until it returns true, pausing `intervalMilli` between calls; after
// `retryLimit` + 1 failed retries raises Exception "exceed max retry: [retries/limit/interval]".
// Exceptions of `fn` pass through at once.
void retryDecorator(const std::function<bool()>& fn, int retryLimit, int intervalMilli);
// The same, with pauses that start at `firstIntervalMilli` and double up to `intervalMilli`:
// for a wait that usually ends soon after it starts.
void retryDecorator(const std::function<bool()>& fn, int retryLimit, int intervalMilli, int firstIntervalMilli);

// The worker program beside the running executable.
tolvkit::Path workerProgramPath();

// The mark (tolvkit/process/leftovers.h) that every worker this process starts from now on
// carries with this process's identity, by which the program's next start ends a worker that a
// killed run of it left (the daemon gives its command mark). "" (as at start): the workers carry
// only what the process's own environment holds. A mark holds no blank, else InvalidArgument.
// Thread-safe.
void setWorkerStarterMark(const std::string& mark);

struct WorkerConnection {
  int pid = -1;
  std::unique_ptr<Worker::Client> data;
  std::unique_ptr<Worker::Client> control;

  WorkerConnection();
  WorkerConnection(WorkerConnection&&) noexcept;
  WorkerConnection& operator=(WorkerConnection&&) noexcept;
  ~WorkerConnection();
};

// Joins or starts the worker of `root` for a stream of `mode` (0 or 1), started from
// `program` (workerProgramPath() outside tests). A worker that drops the new connection
// is waited out and the attempt repeated (kWorkerRetryLimit, kWorkerRetryIntervalMilli).
// Both clients are checked to talk to the recorded worker process.
WorkerConnection connectWorker(const tolvkit::Path& root, int mode, const tolvkit::Path& program);

}  // namespace DedupEngine::API

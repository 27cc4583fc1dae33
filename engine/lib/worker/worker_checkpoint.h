// The worker-wide checkpoint: one at a time over every data session. It enters each session,
// waits for their flushes, commits the writing streams with the service on a thread of its
// own, moves the stages' temporary files into the repository and answers every waiting
// request once with the one result (the first with the repository's growth, the others 0).
//
// Threading: every member runs on the worker's I/O thread; only the service call runs on the
// cloud thread, which touches no session: what it needs is copied before it starts and its
// answer is applied to the sessions back on the I/O thread. Sessions taking part are held
// until the checkpoint ends, so one that leaves meanwhile is still valid when it is ended.
// The destructor waits for a cloud call still running.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/worker/module_files_collector.h>
#include <tolvdedup-engine/worker/worker_session.h>

namespace boost::asio {
class io_context;
}

namespace DedupEngine {
class EngineState;
namespace Parallel {
class Notify;
}

namespace Worker {

class WorkerCheckpoint {
 public:
  using DoneFn = std::function<void(std::exception_ptr, uint64_t)>;

  // What the checkpoint needs of its worker.
  struct Context {
    boost::asio::io_context* io = nullptr;
    tolvkit::Path root;
    std::function<std::shared_ptr<EngineState>()> engine;  // null before the first stream
    std::function<std::exception_ptr()> error;             // the worker's stored error
    std::function<void(std::exception_ptr)> setErr;
    std::function<std::vector<std::shared_ptr<WorkerSession>>()> sessions;  // data sessions, server order
  };

  explicit WorkerCheckpoint(Context context);
  ~WorkerCheckpoint();
  WorkerCheckpoint(const WorkerCheckpoint&) = delete;
  WorkerCheckpoint& operator=(const WorkerCheckpoint&) = delete;

  bool running() const { return checkpointMode_ == 1; }
  // The worker's first data session: no checkpoint can be running.
  void reset() { checkpointMode_ = 0; }
  ModuleFilesCollector& collector() { return collector_; }

  // A client's request. Queued when one runs; DedupException "already in error mode, skip
  // checkpoint." when the worker holds an error (nothing queued, `done` never called).
  void doCheckPoint(DoneFn done, bool isSyncFileSystem);
  // A session's part is over (or it left); an error ends the whole checkpoint with it.
  void doCheckPointDoneCB(WorkerSession* session, std::exception_ptr error);
  // A session admitted while a checkpoint runs joins it as done.
  void admit(const std::shared_ptr<WorkerSession>& session);

 private:
  struct Stage {
    std::shared_ptr<WorkerSession> session;
    bool done = false;
    bool participates = false;
  };
  // A stream sent to the service, copied on the I/O thread.
  struct CloudStream {
    std::shared_ptr<WorkerSession> session;
    uint8_t streamId = 0;
  };

  void doneCheckpoint(std::exception_ptr error);
  std::exception_ptr preKorviCheckpoint(std::exception_ptr error);
  void postKorviCheckpoint(std::exception_ptr error);
  void commitTempFiles();
  void launchKorviCheckpoint();
  // Fails the worker (DedupException) when files or a stream commit of a stream outside `committing` wait for the
  // local commit: a stream whose client was lost never enters a commit.
  void refuseLostStreams(const std::set<uint8_t>& committing);
  void korviCheckpointDone(std::exception_ptr result);
  void end(std::exception_ptr error, uint64_t endUsedSize);

  Context ctx_;
  int checkpointMode_ = 0;
  bool isSyncFileSystem_ = true;
  std::map<WorkerSession*, Stage> stages_;
  std::vector<DoneFn> callbacks_;
  uint64_t startUsedSize_ = 0;
  ModuleFilesCollector collector_;
  // The cloud step: its streams, the service's answer and the thread's end.
  std::vector<CloudStream> cloudStreams_;
  std::shared_ptr<std::map<uint8_t, uint64_t>> cloudAnswer_;
  std::future<void> korviFuture_;
  std::shared_ptr<Parallel::Notify> korviNotify_;
};

}  // namespace Worker
}  // namespace DedupEngine

/*
 * Runs upload, download and delete jobs on a pool of threads, each thread using its own agent. A
 * queued job is handed to a pool thread, which looks up its agent by thread number and lets the
 * job act on it through execJob. Nothing is retried here: an exception from a job passes straight
 * to the pool. The mutex serialises adding, flushing and cancelling, but running jobs do not take
 * it.
 */
#include <tolvkit/transfer_agent/transfer_worker.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/worker_pool.h>
#include <tolvkit/transfer_agent/transfer.h>

#include "transfer_pool.h"

namespace tolvkit {

TransferJob::~TransferJob() = default;

TransferUploadJob::TransferUploadJob(const Path& localPath, const Path& remotePath)
    : localPath(localPath), remotePath(remotePath) {}

void TransferUploadJob::execJob(std::shared_ptr<TransferAgent> agent) {
  // The null limiter means these uploads are not rate limited by the worker.
  agent->sendFile(localPath, remotePath, std::shared_ptr<RateLimiter>());
}

TransferDownloadJob::TransferDownloadJob(const Path& localPath, const Path& remotePath)
    : localPath(localPath), remotePath(remotePath) {}

void TransferDownloadJob::execJob(std::shared_ptr<TransferAgent> agent) { agent->recvFile(remotePath, localPath); }

TransferDeleteJob::TransferDeleteJob(const Path& remotePath) : remotePath(remotePath) {}

// A missing object counts as deleted, so repeating a deletion does not fail the pool.
void TransferDeleteJob::execJob(std::shared_ptr<TransferAgent> agent) { agent->removeFileIfExist(remotePath); }

TransferWorker::TransferWorker(const AuthInfo& authInfo, int threadNum, size_t queueSize)
    : authInfo(authInfo), threadNum(threadNum) {
  _pTA = transfer_detail::makeAgents(authInfo, threadNum);
  pool = std::make_unique<WorkerPool<std::shared_ptr<TransferJob>>>(
      static_cast<unsigned>(threadNum), queueSize,
      [this](std::shared_ptr<TransferJob>&& job, int threadOrderID) { runJob(std::move(job), threadOrderID); }, false);
}

TransferWorker::~TransferWorker() {
  // The pool's callback uses this object, so the pool is cancelled before the members go away.
  if (pool) pool->cancel();
}

void TransferWorker::runJob(std::shared_ptr<TransferJob>&& job, int threadOrderID) {
  std::shared_ptr<TransferAgent> agent = transfer_detail::agentOf(_pTA, threadOrderID);
  job->execJob(agent);
}

void TransferWorker::addJob(std::shared_ptr<TransferJob>&& job) {
  std::lock_guard<std::mutex> lock(mutex);
  if (_pTA.size() != static_cast<size_t>(threadNum)) {
    TOLV_THROW(exception::InvalidArgument, "transferworker not init or ta size [%zd] error",
               static_cast<ssize_t>(_pTA.size()));
  }
  transfer_detail::pushOrRaise(*pool, std::move(job));
}

void TransferWorker::flush() {
  std::lock_guard<std::mutex> lock(mutex);
  transfer_detail::flushOrRaise(*pool);
}

void TransferWorker::cancel() {
  std::lock_guard<std::mutex> lock(mutex);
  pool->cancel();
}

}  // namespace tolvkit

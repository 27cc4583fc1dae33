/*
 * Uploads local files to an object store on a pool of threads, with one agent per thread. Adding a
 * job records its destination and queues it, and a second job for that destination is refused
 * until a successful flush or a cancel empties the set. The mutex guards the set and the calls
 * into the pool. The upload itself runs without it, so a flush can hold the mutex while uploads
 * finish. A failure that outlasts the retries leaves the upload as an exception for the pool to
 * handle.
 */
#include <tolvkit/transfer_agent/transfer_uploader.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/pool/worker_pool.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/retry.h>
#include <tolvkit/transfer_agent/transfer.h>

#include "transfer_pool.h"

namespace tolvkit {

namespace {
// Retries count from 0, so the value 2 allows three attempts in all.
constexpr int kLastRetry = 2;
}  // namespace

UploadJob::UploadJob(const Path& src, const Path& dst) : src(src), dst(dst) {}

TransferUploader::TransferUploader(const AuthInfo& authInfo, int threadNum, size_t queueSize,
                                   const std::shared_ptr<RateLimiter>& rateLimiter)
    : authInfo(authInfo), threadNum(threadNum) {
  _pTA = transfer_detail::makeAgents(authInfo, threadNum);
  pool = std::make_unique<WorkerPool<UploadJob>>(
      static_cast<unsigned>(threadNum), queueSize,
      [this, rateLimiter](UploadJob&& job, int threadOrderID) { upload(std::move(job), threadOrderID, rateLimiter); },
      false);
}

TransferUploader::~TransferUploader() {
  if (pool) pool->cancel();
}

void TransferUploader::upload(UploadJob&& job, int threadOrderID, const std::shared_ptr<RateLimiter>& rateLimiter) {
  // Must stay a reference: the agent rebuilt after a failure then replaces this thread's entry and
  // serves its later jobs too.
  std::shared_ptr<TransferAgent>& agent = transfer_detail::agentOf(_pTA, threadOrderID);
  for (int retry = 0;; ++retry) {
    try {
      agent->sendFile(job.src, job.dst, rateLimiter);
      return;
    } catch (const exception::Exception& e) {
      TOLV_LOG_ERROR(
          "TransferUploader sendFile failed with exception[%s], http status/curl[%d] [%s], retry [%d] with "
          "reconstructed TransferAgent ",
          e.getExceptionName().c_str(), e.getNetworkCode(), e.what(), retry);
      if (retry == kLastRetry) throw;
    }
    agent = TransferAgent::factory(authInfo);
    retryBackOff(exponential_retry_seconds(static_cast<unsigned>(retry)));
  }
}

void TransferUploader::addJob(UploadJob&& job) {
  std::lock_guard<std::mutex> lock(mutex);
  if (_pTA.size() != static_cast<size_t>(threadNum)) {
    TOLV_THROW(exception::InvalidArgument, "uploadworker not init or ta size [%zd] error",
               static_cast<ssize_t>(_pTA.size()));
  }
  if (!uploadDsts.insert(job.dst).second) {
    TOLV_THROW(exception::FileExist, "upload to same destination [%s]", job.dst.posix_str().c_str());
  }
  transfer_detail::pushOrRaise(*pool, std::move(job));
}

void TransferUploader::flush() {
  std::lock_guard<std::mutex> lock(mutex);
  transfer_detail::flushOrRaise(*pool);
  // Reached only if the flush did not raise, so after a failed flush the destinations stay
  // recorded.
  uploadDsts.clear();
}

void TransferUploader::cancel() {
  std::lock_guard<std::mutex> lock(mutex);
  pool->cancel();
  uploadDsts.clear();
}

bool TransferUploader::isDstExist(const Path& dst) const {
  std::lock_guard<std::mutex> lock(mutex);
  return uploadDsts.count(dst) != 0;
}

TransferUploader::DstSet TransferUploader::getUploadDst() const {
  std::lock_guard<std::mutex> lock(mutex);
  return uploadDsts;
}

}  // namespace tolvkit

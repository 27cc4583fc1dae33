// Uploads local files to the object store on a fixed number of threads, each with a
// transfer agent of its own, sharing one rate limiter. A failed upload is retried twice,
// each time with a rebuilt agent after the back-off pause (10 s, then 11 s), and then
// surfaces at the caller's next addJob or flush; from then on the uploader is spent
// (addJob and flush raise the pool's errors), as it is after cancel.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/path_order.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

class RateLimiter;
class TransferAgent;
template <class Job>
class WorkerPool;

struct UploadJob {
  UploadJob(const Path& src, const Path& dst);

  Path src;  // local file
  Path dst;  // remote object path
};

class TransferUploader {
 public:
  using DstSet = std::set<Path, PathElementLess>;

  // One agent per thread from TransferAgent::factory. threadNum 0 raises InvalidArgument
  // "threadNum[0], storeList[0]", queueSize 0 "Invalid size[0]"; a factory failure passes.
  TransferUploader(const AuthInfo& authInfo, int threadNum, size_t queueSize,
                   const std::shared_ptr<RateLimiter>& rateLimiter);
  // Cancels: queued uploads are not sent.
  ~TransferUploader();
  TransferUploader(const TransferUploader&) = delete;
  TransferUploader& operator=(const TransferUploader&) = delete;

  // Queues an upload; blocks while the queue is full or a flush runs. A destination
  // already pending since the last flush or cancel raises FileExist "upload to same
  // destination [<dst>]" and queues nothing. Raises the failure of an earlier upload.
  void addJob(UploadJob&& job);
  // Waits until every queued upload has completed and forgets the destinations; raises
  // the first failure (the destinations are then kept).
  void flush();
  // Abandons queued uploads, waits for running ones, forgets the destinations.
  void cancel();

  bool isDstExist(const Path& dst) const;
  DstSet getUploadDst() const;

 private:
  void upload(UploadJob&& job, int threadOrderID, const std::shared_ptr<RateLimiter>& rateLimiter);

  AuthInfo authInfo;
  int threadNum;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<TransferAgent>> _pTA;
  DstSet uploadDsts;
  std::unique_ptr<WorkerPool<UploadJob>> pool;
};

}  // namespace tolvkit

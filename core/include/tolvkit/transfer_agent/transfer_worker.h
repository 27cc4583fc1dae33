// Object-store transfers of any kind on a fixed number of threads, each thread with a
// transfer agent of its own. Unlike TransferUploader it neither retries nor rebuilds
// agents (each agent operation retries by itself) and keeps no record of destinations.
//
// The first failed job stops the worker for good: the next addJob or flush raises that
// job's exception; after that, and after cancel, addJob and flush raise the pool's errors
// ("thread has been joined", "Error: lockFlush after finish()").
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

class TransferAgent;
template <class Job>
class WorkerPool;

// One transfer; handed the agent of the thread that runs it. Exceptions of the agent
// operation pass unchanged.
class TransferJob {
 public:
  virtual void execJob(std::shared_ptr<TransferAgent> agent) = 0;
  virtual ~TransferJob();
};

// sendFile without a rate limit.
class TransferUploadJob : public TransferJob {
 public:
  TransferUploadJob(const Path& localPath, const Path& remotePath);
  void execJob(std::shared_ptr<TransferAgent> agent) override;

 private:
  Path localPath;
  Path remotePath;
};

// recvFile.
class TransferDownloadJob : public TransferJob {
 public:
  TransferDownloadJob(const Path& localPath, const Path& remotePath);
  void execJob(std::shared_ptr<TransferAgent> agent) override;

 private:
  Path localPath;
  Path remotePath;
};

// removeFileIfExist: an object already gone is no failure.
class TransferDeleteJob : public TransferJob {
 public:
  explicit TransferDeleteJob(const Path& remotePath);
  void execJob(std::shared_ptr<TransferAgent> agent) override;

 private:
  Path remotePath;
};

class TransferWorker {
 public:
  // One agent per thread from TransferAgent::factory (each fetches its own storage
  // access). threadNum 0 raises InvalidArgument "threadNum[0], storeList[0]", queueSize 0
  // "Invalid size[0]"; a factory failure passes.
  TransferWorker(const AuthInfo& authInfo, int threadNum, size_t queueSize);
  // Cancels: queued jobs are not run.
  ~TransferWorker();
  TransferWorker(const TransferWorker&) = delete;
  TransferWorker& operator=(const TransferWorker&) = delete;

  // Queues a job; blocks while the queue is full or a flush runs. Raises the failure of
  // an earlier job (the job is then not queued).
  void addJob(std::shared_ptr<TransferJob>&& job);
  // Waits until every queued job has completed; raises the first job failure.
  void flush();
  // Abandons queued jobs and waits for the running ones; their failures are dropped.
  void cancel();

 private:
  void runJob(std::shared_ptr<TransferJob>&& job, int threadOrderID);

  AuthInfo authInfo;
  int threadNum;
  std::mutex mutex;
  std::vector<std::shared_ptr<TransferAgent>> _pTA;
  std::unique_ptr<WorkerPool<std::shared_ptr<TransferJob>>> pool;
};

}  // namespace tolvkit

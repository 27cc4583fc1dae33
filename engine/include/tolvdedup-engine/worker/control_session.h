// The session of one connection on the worker's control socket: statistics of the stage
// thread pools, the progress of one stream, a new upload-rate table and the completion of
// the worker. It acts on the worker as a whole through the callbacks of WorkerControlHook.
//
// Progress and rate requests may follow each other on one connection; a statistics or
// completion request is the last of its connection: the session answers it and ends, so
// the server drops it and its descriptor. A failed request is answered with its error
// marked not fatal: a control client cannot put the worker into its error state. Only an
// error already marked fatal (the worker's own, rethrown) is handed to the worker's setErr.
//
// Threading: as every session, entirely on the worker's io_context thread; the pools'
// info() is read there while their threads run.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tolvdedup-engine/worker/session.h>
#include <tolvdedup-engine/worker/stream_progress.h>

namespace DedupEngine {
class Repository;
}

namespace DedupEngine::Parallel {
class ThreadPool;
using Flags = uint32_t;
}  // namespace DedupEngine::Parallel

namespace DedupEngine::Worker {

// How a control session reaches its worker. Each callback raises the worker's refusal
// (a core-family exception) when the request cannot be served.
struct WorkerControlHook {
  std::function<const Repository&()> getConstRepo;
  std::function<StreamProgress(uint8_t streamId)> getBackupProgress;
  std::function<void()> clearWorkingFiles;
  std::function<void(const std::vector<tolvkit::TimeRate>&)> changeUploadRate;
  std::function<void(std::exception_ptr)> setErr;
  std::function<bool()> hasErr;
  // Raises when the worker refuses `cmd` now (its stored error, a running checkpoint).
  std::function<void(Command)> beforeExecCommand;
};

using StageStatistics = std::map<std::string, std::list<StageStatistic>>;

class WorkerControlSession : public Session {
 public:
  using PoolList = std::vector<std::shared_ptr<Parallel::ThreadPool>>;

  // `pools` is the worker's list, read at each statistics request; it must outlive the session.
  WorkerControlSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done, const PoolList& pools,
                       WorkerControlHook hook, Parallel::Flags flags);
  ~WorkerControlSession() override;

  // Statistics of every stage keyed by job-chain name; within a chain the stages follow
  // pool order, then each pool's registry order. Raises what a pool's info() raises.
  StageStatistics collectStatistic() const;

  // The error of the last request answered with one; null before.
  std::exception_ptr getErr() const;

 protected:
  void readReq(int cmd, ReadDone done, std::vector<RequestHandler>& handlers) override;
  void registerReq(std::vector<RequestHandler>& handlers) override;
  void endSession() override;

 private:
  struct impl;

  void getStatisticCB(Request& request, Response& response, bool& isStopRecv);
  void getBackupProcessCB(Request& request, Response& response, bool& isStopRecv);
  void completeWorkerCB(Request& request, Response& response, bool& isStopRecv);
  void changeUploadRateCB(Request& request, Response& response, bool& isStopRecv);
  // Runs `work`; null when it succeeded, else its error as the answer should carry it.
  std::exception_ptr serve(const std::function<void()>& work);
  template <class T>
  void doResponse(Command cmd, std::exception_ptr err, T& response);

  std::unique_ptr<impl> _pImpl;
};

}  // namespace DedupEngine::Worker

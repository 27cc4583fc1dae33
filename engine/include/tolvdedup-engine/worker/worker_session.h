// The data session of the engine worker: one accepted data connection that carries at most
// one backup stream in its life. It admits each command against its state, opens the stream
// (stream state, write segment, the chain of stages on the worker's shared pools, the reader
// of data still in the pipeline) and answers every command with one response message.
//
// Threading: everything runs on the thread that runs the worker's io_context; stage pool
// threads reach the session only through channels posted onto it. The worker creates the
// session, binds its hook, admits it with init() and drops it after its session-done
// callback. Errors answered to the client pass through setErr: unless marked not fatal
// they put the whole worker into its error state.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include <map>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/worker/module_properties.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>
#include <tolvdedup-engine/worker/session.h>
#include <tolvdedup-engine/worker/stream_progress.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {
class CryptoKeyWrap;
class EngineState;
struct FileInfo;
namespace Parallel {
class PerformanceWriter;
class PerformanceWriterAllocator;
struct SpeedInfo;
}  // namespace Parallel

namespace Worker {

class ModuleFilesCollector;

// A data session's answer when the worker enters it into a checkpoint.
enum class CheckPointAction : int {
  NO_CHECKPOINT = 0,      // not admitted yet: takes no part
  FLUSH_ONLY = 1,         // flushed and committed already: done at once
  ENQUEUE_JOB = 2,        // still flushing: reports through the done callback
  NOT_OPEN_STREAM = 3,    // no stream yet: only parks its requests; done at once
  WAIT_CLOSE_STREAM = 4,  // closing or cancelled: done when the session leaves; not committed
};
// The name as logged; "unknown checkpoint action" for any other value.
const char* toStr(CheckPointAction action);

// The job count of each stage record, cut to 32 bits.
std::map<ModuleType, int32_t> get_job_counts(const std::map<ModuleType, Parallel::SpeedInfo>& speeds);

// The worker-wide operations a data session calls; the worker binds them. A member never
// bound raises std::bad_function_call.
struct WorkerHook {
  // The first error stays; stops the pools and resumes every paused session.
  std::function<void(std::exception_ptr)> setErr;
  std::function<bool()> hasErr;
  // Loads the repository for the worker's first stream (taking the key wrap); for a later
  // stream checks that a given key matches the loaded one.
  std::function<std::tuple<std::shared_ptr<EngineState>, Parallel::PerformanceWriterAllocator*>(
      const tolvkit::AuthInfo&, std::unique_ptr<CryptoKeyWrap>&)>
      checkAndLoadRepo;
  // The worker's admission of a command: raises its error or a checkpoint refusal.
  std::function<void(Command)> beforeExecCommand;
  // Runs a worker-wide checkpoint; `done` gets its error and the repository's growth. Raises
  // when the worker cannot start one (it is in error); `done` is then never called.
  std::function<void(std::function<void(std::exception_ptr, uint64_t)> done, bool isSyncFileSystem)> doCheckPoint;
};

// The error value of a response: "" for none, the exception's JSON for one of the core
// family, a base exception with an empty message for anything else.
Json::Value toResponseJsonErr(const std::exception_ptr& e);

using ThreadPoolList = std::vector<std::shared_ptr<Parallel::ThreadPool>>;

class WorkerSession : public Session {
 public:
  enum SESSION_STATE : int { NOT_INITED = 0, NOT_OPENED = 1, WRITING = 2, CANCEL = 3, CLOSED = 4 };
  static const char* toStr(SESSION_STATE state);

  // The result of prepareWriteStream: the write segment's name, its size and its slot size.
  struct WriteSegment {
    std::string name;
    uint64_t size = 0;
    uint64_t slotLen = 0;
  };

  static constexpr uint64_t kWriteShmSize = 4194304;
  static constexpr uint64_t kSlotLen = SIZE_SHM_MEM_SLOT;
  static constexpr uint64_t kReadShmSize = 2097152;

  using StepDoneFn = std::function<void(WorkerSession*, std::exception_ptr)>;

  // `pools` and `collector` must outlive the session; `pools` may still be empty here (the
  // worker fills it). The stages' checkpoint and cancel files go to `collector`.
  WorkerSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done, const ThreadPoolList& pools,
                ModuleFilesCollector& collector, WorkerHook hook, Parallel::Flags flags, BackupFileMode mode);
  ~WorkerSession() override;

  // Admitted by the worker: NOT_INITED -> NOT_OPENED.
  void init();
  // The worker refuses the session: its first command is answered with `error` (not fatal to
  // the worker), then the session ends. Instead of init().
  void refuse(std::exception_ptr error);
  SESSION_STATE getState() const;
  bool hasStreamID() const;
  // InvalidArgument "bad parameter" before the stream is open.
  uint8_t getStreamId() const;
  tolvkit::AuthInfo getAuth() const;
  // "(id: <n>)" once the stream is open, else "".
  std::string name() const;
  // The stream's counters; InvalidArgument "bad parameter" before the stream is open.
  StreamProgress getBackupProgress() const;
  // The worker stopped the pools for good: nothing of the chain runs or reports any more, so an
  // end or a checkpoint step that waits for it is finished now (posted, never inside the call).
  void poolsStopped();

  // Checkpoint, on the I/O thread. startCheckpoint enters the session into the worker's
  // checkpoint; with ENQUEUE_JOB `done` follows once (error or none) when the flush is over.
  // Raises DedupException when the session is in error or already in a checkpoint.
  CheckPointAction startCheckpoint(StepDoneFn done);
  // Leaves the checkpoint: replays the request parked meanwhile, or finishes a cancel that
  // the checkpoint held back.
  void endCheckpoint();
  // The bucket id the service committed for the stream; DedupException when it goes back or
  // does not cover every bucket the stream made available.
  void commitServerBukID(uint64_t bucketId);
  // Destroys the write segment, and the chain once the pools are stopped; the worker calls it
  // before the process exits.
  void releaseBeforeExit();

  // The admission check of a command against the session's state; raises the refusal.
  void beforeExecCommand(Command cmd);
  // Records a fatal error in the session and hands it to the worker; others change nothing.
  void setErr(const std::exception_ptr& e);
  bool hasErr() const;
  std::exception_ptr getErr() const;
  void clearErr();
  // Resumes reading commands after a pause (the chain has room again, the worker failed).
  void continueRecvCmdCB();

  // The stream's chain of stages (null before the stream opens), for tests that hold its first
  // queue full the way a stage's memory report does. Read on the I/O thread; the chain itself
  // is shared with the pools and safe to use from any thread.
  std::shared_ptr<Parallel::JobChain> chainForTesting() const;

  // Creates the write segment and the stream's chain of stages.
  WriteSegment prepareWriteStream(const RequestCmd::OpenWorkerStream& req,
                                  std::unique_ptr<Parallel::PerformanceWriter> writer);

 protected:
  void readReq(int cmd, ReadDone done, std::vector<RequestHandler>& handlers) override;
  void registerReq(std::vector<RequestHandler>& handlers) override;
  void endSession() override;

 private:
  struct impl;

  void checkConnectionAcceptCB(Request& req, Response& resp, bool& isStopRecv);
  void openStreamCB(Request& req, Response& resp, bool& isStopRecv);
  void openCB(Request& req, Response& resp, bool& isStopRecv);
  void writeShmCB(Request& req, Response& resp, bool& isStopRecv);
  void closeCB(Request& req, Response& resp, bool& isStopRecv);
  // Hands the range to the stream's reader; answered by readDoneCB.
  void readCB(Request& req, Response& resp, bool& isStopRecv);
  void querySpeedCB(Request& req, Response& resp, bool& isStopRecv);
  // `replaced`: the committed record the file replaces once finished, null for a new path; `openHold` counts the
  // path open while the file lives.
  void openFile(const RequestCmd::Open& req, std::unique_ptr<FileInfo> replaced, std::shared_ptr<void> openHold);
  // True when the chain's first queue is full: the session then waits for room before it reads on.
  bool doWrite(const RequestCmd::WriteShm& req);
  void closeFile(const RequestCmd::Close& req);
  void readFile(const RequestCmd::Read& req);
  template <class T>
  void doResponse(Command cmd, std::exception_ptr e, T& resp);
  template <class T>
  bool delayRequestIfCheckpoint(Command cmd, const T& req);
  // A session the worker refused answers its first command with the refusal and ends.
  template <class T>
  bool answerRefusal(Command cmd, T& resp, bool& isStopRecv);
  // Answers the handler's current exception.
  template <class T>
  void answerFailure(Command cmd, T& resp);
  void checkpointCB(Request& req, Response& resp, bool& isStopRecv);
  void checkpointDoneCB(std::exception_ptr e, uint64_t repoAddSize);
  CheckPointAction stepCheckpoint();
  void doResponseCheckpoint(std::exception_ptr e);
  void logStageStatistics();
  void replayParked();
  void closeStreamCB(Request& req, Response& resp, bool& isStopRecv);
  // The close answer, the session's last message; the session ends after it, written or not.
  void doResponseSessionDone(Command cmd, std::exception_ptr e);
  // Ends a session whose close was refused or failed: detaches an attached chain before answering.
  void endClosedSession(std::exception_ptr e);
  // Deletes the stream at the service; failures are logged, the cancel goes on.
  void deleteCloudStream();
  void doDisconnectCancel();
  void startCancel();
  void stepCancel();
  // Frees what the cancel flushed past the stream's commit point into the repository's bucket groups; a failure
  // becomes the worker's error, whose end rolls the repository back.
  void rollBackCancelled();
  void cancelFlushDone();
  // Logs a failure met while no client waits for it, once per session.
  void logUnanswered(const std::exception& e);
  void noJobCB();
  void detachDoneCB(int stageId);
  void errCB(std::exception_ptr e);
  void afterPoolsStopped();
  void readDoneCB(const Json::Value& result);

  std::unique_ptr<impl> _pImpl;
};

}  // namespace Worker
}  // namespace DedupEngine

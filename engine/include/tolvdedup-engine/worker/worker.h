// The engine worker process body: serves one repository root to its streams. It builds the
// stage thread pools once (one per stage of its mode's list, shared by every stream), gives
// each data connection a data session and each control connection a control session, loads
// the repository's engine state for the first stream, decides which commands may run during
// a checkpoint or after an error, publishes its sockets in the root's status file, and ends
// the process after its last data session, on SIGTERM or SIGINT, when a pool fails, or when no
// data session came within kFirstClientWait of its start; a failed worker rolls the repository
// back on its way out.
//
// Use: construct, then setup() and run() of Server; run() returns only when the io_context
// runs out of work. Threading: every operation runs on the thread that runs the io_context;
// pool threads reach it only through posted channels. Errors: the first error stored stays
// for the process's life and refuses later commands; ending the process exits with status
// 0, or 1 after a pool failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/worker/module_properties.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>
#include <tolvdedup-engine/worker/server.h>
#include <tolvdedup-engine/worker/stream_progress.h>

namespace tolvkit {
class AuthInfo;
struct TimeRate;
}  // namespace tolvkit

namespace DedupEngine {
class CryptoKeyWrap;
class EngineState;
struct MemoryLimit;
class Repository;
namespace Parallel {
class PerformanceWriterAllocator;
}

namespace Worker {

class Worker : public Server {
 public:
  // Ends the process with the status; never returns in the real program.
  using ExitFn = std::function<void(int status)>;

  static constexpr int kMaxStreams = 256;
  static constexpr const char* kProgramName = "KorviBackupEngine";
  // A worker whose first data session has not come this long after it published its start has
  // lost the client that launched it (killed, or gone after its own wait for the start, which is
  // shorter): it ends rather than hold the root, its sockets and its output for ever.
  static constexpr std::chrono::seconds kFirstClientWait{30 * 60};
  // An ending worker whose pools have not stopped within this (a stage retrying a cloud that is
  // gone) ends without them, as a killed one would: the next start finishes or undoes what it left.
  static constexpr std::chrono::seconds kEndBound{10};
  // Every client gone for a few seconds while their streams still wait (a cancel waiting on an
  // upload that does not come back): the worker ends as failed with this status.
  static constexpr int kClientsGoneStatus = 1;

  // Binds both sockets (see Server), creates the read-back buffer folder under `root` and
  // waits, on a thread of its own, for SIGTERM and SIGINT, which end the process within kEndBound
  // even while the io thread is held. Every second it looks whether the clients of its streams are
  // still there; while the first stream's repository load holds the io thread (retrying a cloud
  // that does not answer), their loss ends the process within kEndBound too: every retry pause of
  // the process ends at once (TransferAgent::enableAborted). `flags` bit 0 turns on the pools'
  // profiles.
  Worker(const std::string& dataSockFile, const std::string& controlSockFile, const tolvkit::Path& root,
         BackupFileMode mode, Parallel::Flags flags);
  // Stops the pools, drops every session, then the server.
  ~Worker() override;

  // Hooks of the sessions.
  std::tuple<std::shared_ptr<EngineState>, Parallel::PerformanceWriterAllocator*> checkAndLoadRepo(
      const tolvkit::AuthInfo& auth, std::unique_ptr<CryptoKeyWrap>& keyWrap);
  void setErr(std::exception_ptr error);
  bool hasErr() const;
  void beforeExecCommand(Command cmd);
  // InvalidArgument "bad parameter" before the first stream loaded the repository.
  const Repository& getConstRepo() const;
  // NotFound "No session found (stream id: [%d])." when no data session has the stream.
  StreamProgress getBackupProgress(uint8_t streamId);
  void clearWorkingFiles();
  void changeUploadRate(const std::vector<tolvkit::TimeRate>& rates);
  // The pools, in stage-list order; empty until the first data session is created.
  const std::vector<std::shared_ptr<Parallel::ThreadPool>>& threadPools() const;
  std::vector<ModuleType> threadsType() const;
  // Whether setup() published the sockets; false before it and after a start-up error, which the status holds.
  bool started() const;

  // Replaces the process exit (tests: record the status and stop the io_context).
  void setExitForTesting(ExitFn exitFn);
  // Replaces kFirstClientWait; takes effect at the next setup() (tests).
  void setFirstClientWaitForTesting(std::chrono::seconds wait);
  // Replaces the profile file of flag bit 0 (tests).
  void setProfilePathForTesting(const tolvkit::Path& path);
  // Sizes of the engine state the first stream loads, instead of the product's (tests: smaller tables).
  void setMemoryLimitForTesting(const MemoryLimit& limits);

 protected:
  std::shared_ptr<Session> createSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback doneCallback,
                                         bool isFirst, bool isControl) override;
  void doBeforeRun(std::exception_ptr setupError) override;
  void beforeSessionStart(std::shared_ptr<Session> session) override;
  void beforeSessionRemove(std::shared_ptr<Session> session) override;
  void stopProcess() override;

 private:
  struct impl;

  std::shared_ptr<Session> createControlSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback doneCallback);
  std::shared_ptr<Session> createWriteSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback doneCallback);
  void prepareThreadPool();
  void stopPools();
  void threadPoolErrCB(std::exception_ptr error);
  void sigHandler(const boost::system::error_code& error, int signal);
  // On the end watch's thread: the retries end, and the orderly end is posted to the io thread.
  void endOnSignal(int signal);
  void endWithoutClients();
  // The sockets of the data sessions that started and are not done.
  std::vector<int> streamSockets() const;
  // Releases every data session's write segment and the speed counters, rolls the repository
  // back after a failure, then ends the process, within kEndBound whatever the pools do.
  void exitProcess(int status);
  // What a failed worker wrote is undone at its exit, as the next start would; never raises.
  void rollBackAfterFailure();
  void endProcess(int status);
  void endWithoutClient();
  void watchClients();
  bool clientsGone() const;
  // Makes sure the process ends within kEndBound with `status`, whatever the pools do; the
  // service calls still under way stop. Nothing when the exit is a test's.
  void endWithin(int status);

  std::unique_ptr<impl> _pImpl;
};

}  // namespace Worker
}  // namespace DedupEngine

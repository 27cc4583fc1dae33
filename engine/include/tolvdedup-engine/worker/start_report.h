// How a starting worker program tells its launcher, at once, that its start-up ended without a status.
// The launcher hands the worker the write end of a pipe. The worker writes nothing there while it starts:
// it lets go of its end once it has published its status (its record, or its start-up error, after which
// it has let go of the root and ends), or writes the error that ends its start-up when it may not publish
// one (another process holds the root, whose status is that holder's; its start failed before it could) and
// ends. A worker killed in its start-up lets go by ending. Either way the launcher's end reads end of file:
// a status now, or the worker is gone.
#pragma once

#include <string>

#include <json/value.h>

namespace tolvkit::exception {
class Exception;
}  // namespace tolvkit::exception

namespace DedupEngine::Worker {

// The launcher's end, with the worker's end to hand over. Not thread-safe; the ends close with the object.
class StartReport {
 public:
  // Both ends close on exec: only the worker the descriptor is handed to keeps its end. Raises by errno.
  StartReport();
  ~StartReport();
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  // The descriptor to preserve in the worker and name on its command line ("-s").
  int workerEnd() const { return workerEnd_; }
  // Once the worker is started: from now on only the worker holds that end.
  void closeWorkerEnd();
  // Without waiting: whether the worker let go of its end, collecting what it wrote meanwhile.
  bool ended();
  // The error the worker wrote, rethrown as its class; without one, Exception
  // "the worker [program] of [root] ended before it reported its start".
  [[noreturn]] void throwEnd(const std::string& program, const std::string& root) const;

 private:
  int launcherEnd_ = -1;
  int workerEnd_ = -1;
  bool ended_ = false;
  std::string written_;
};

// The worker's side, for the descriptor given with "-s" (-1: none given, nothing done). Writes `error` as its
// JSON form, then closes `fd`. Never raises: the worker ends after it whatever happens.
void reportStartError(int fd, const tolvkit::exception::Exception& error);
// The status is published: closes `fd`.
void endStartReport(int fd);

}  // namespace DedupEngine::Worker

// One step of a backup run and the chain the steps form. A job owns its successor, so releasing
// the head releases the whole chain. Jobs keep no state: everything a run needs lives in its
// BackupContext (borrowed, never kept) or in the persisted event and database, so a new chain of
// a later attempt passes quickly over steps already done.
//
// A chain runs on the backup/restore worker thread only and is never shared. Each job either
// ends the run with its own JobResponse or, as the last thing on its success path, returns
// doNext(ctx): the value of the deepest job reached comes back to the caller of the head.
#pragma once

#include <cstdint>
#include <memory>

class BackupContext;

// The outcome of a job or of a whole chain, handed around as an int.
namespace JobResponse {
enum Value : int32_t {
  Done = 0,        // every job ran
  Disconnect = 1,  // returned by no job
  Fail = 2,        // refused by the service; a retry will not help
  Retry = 3,       // the step is to be repeated later
  Error = 4,       // a local failure
  RetryError = 5,  // a failure that may pass
  Postpone = 6,    // the service is stopping or the agent updating
  Abort = 7,       // the service was aborted for a reason other than a plain stop
  Cancel = 8,      // the run is cancelled
  WaitResume = 9,  // the previous daemon run ended abnormally
};
}  // namespace JobResponse

// Only inside a catch handler around one cloud API call of a job: the JobResponse of the exception
// being handled. AccountSuspended gives Fail ("account been suspend"); an HTTP error is logged and
// gives Fail when no retry can mend it, else RetryError; any other error of the exception family
// gives RetryError silently. Anything else is rethrown.
int serviceErrorResponse();

class Job {
 public:
  Job() = default;
  // Takes ownership of `next` (may be null).
  explicit Job(Job* next) : next_(next) {}
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Performs the step; a JobResponse.
  virtual int handle(BackupContext* ctx) = 0;

  // Between two jobs: an abort for another reason than a stop gives Abort (before
  // anything else, silently); a stopping service or an agent update gives Postpone;
  // otherwise the next job's handle, or Done after the last job.
  int doNext(BackupContext* ctx);

  // The job this one hands on to (null after the last); still owned by this one.
  const Job* next() const { return next_.get(); }

 private:
  std::unique_ptr<Job> next_;
};

// Raise sites and log lines of the queue and pool templates, kept out of their headers.
#include <cstdlib>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/pool/job_queue.h>
#include <tolvkit/pool/worker_pool.h>

namespace tolvkit::pool_detail {

using namespace tolvkit::exception;

// The cast makes the argument match %u, as size_t may be wider than unsigned; a capacity beyond
// that range is printed truncated.
void raiseInvalidSize(size_t capacity) {
  TOLV_THROW(InvalidArgument, "Invalid size[%u]", static_cast<unsigned>(capacity));
}
void raiseQueueStuck() { TOLV_THROW(QueueStuck, "Queue stuck due to stop()"); }
void raisePushAfterFinish() { TOLV_THROW(Exception, "Error: push job after finish"); }
// Raises Exception and not InvalidArgument, unlike the size, thread count and function checks
// here, so handlers must catch the wider type.
void raiseInvalidTimeout(long long timeoutMs) { TOLV_THROW(Exception, "invalid argument: timeout[%lld]", timeoutMs); }
void raiseTimeout(long long timeoutMs) {
  TOLV_THROW(Timeout, "waiting for job after timeout expired: [%lld] milliseconds", timeoutMs);
}
// Has a type of its own, so a consumer can tell a drained queue from a stopped one, which raises
// QueueStuck.
void raiseEndOfQueue() { TOLV_THROW(EndOfQueue, "End of queue"); }
void raiseFinishWhileLocked() { TOLV_THROW(Exception, "finish() while being locked"); }
void raiseLockFlushAfterFinish() { TOLV_THROW(Exception, "Error: lockFlush after finish()"); }
void raiseThreadNum(unsigned threadNum, size_t stores) {
  TOLV_THROW(InvalidArgument, "threadNum[%u], storeList[%zu]", threadNum, stores);
}
void raiseNullFunction() { TOLV_THROW(InvalidArgument, "null function pointer"); }
void raiseJoined() { TOLV_THROW(Exception, "thread has been joined"); }

void logQueueStuck() { TOLV_LOG_DEBUG("Stop due to queue stuck"); }

// Only logs, at debug level: the failure of a cancelled pool is not raised again.
void logCancelledFailure(const Exception& e) { TOLV_LOG_EXCEPTION(::Logger::LEVEL_DEBUG, "[DEBUG]", e); }

void abortWithoutJoin() {
  // Must come before the abort, which ends the process without unwinding; this line is what tells
  // the reason.
  TOLV_LOG_ERROR("Destruct WorkerPool without join()");
  std::abort();
}

}  // namespace tolvkit::pool_detail

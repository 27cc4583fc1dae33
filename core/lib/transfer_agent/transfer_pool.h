// What the transfer worker and the uploader share: one agent per pool thread, and the
// pool calls that turn a stopped queue into the failure of the job that stopped it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace tolvkit {

class TransferAgent;

namespace transfer_detail {

// `threadNum` agents from TransferAgent::factory; a negative count raises InvalidArgument.
std::vector<std::shared_ptr<TransferAgent>> makeAgents(const AuthInfo& authInfo, int threadNum);

// The agent of pool thread `threadOrderID`; an index outside `agents` raises
// InvalidArgument "invalid _pTA size [<n>], threadOrderID[<i>]".
std::shared_ptr<TransferAgent>& agentOf(std::vector<std::shared_ptr<TransferAgent>>& agents, int threadOrderID);

// Queues `job`; when a failed job has stopped the pool, raises that failure instead.
template <class Pool, class Job>
void pushOrRaise(Pool& pool, Job&& job) {
  try {
    pool.jobQueue.push(std::forward<Job>(job));
  } catch (const exception::QueueStuck&) {
    pool.join();
  }
}

// Waits until every queued job has completed and every thread is idle; when a failed
// job has stopped the pool, raises that failure instead.
template <class Pool>
void flushOrRaise(Pool& pool) {
  try {
    pool.jobQueue.lockFlush(pool.jobCounts.size());
    pool.jobQueue.unlockFlush();
  } catch (const exception::QueueStuck&) {
    pool.join();
  }
}

}  // namespace transfer_detail
}  // namespace tolvkit

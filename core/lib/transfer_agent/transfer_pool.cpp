/*
 * Builds the agents for a pool's threads and looks one up by thread index, refusing a negative
 * count or an index out of range.
 */
#include "transfer_pool.h"

#include <sys/types.h>

#include <tolvkit/transfer_agent/transfer.h>

namespace tolvkit::transfer_detail {

std::vector<std::shared_ptr<TransferAgent>> makeAgents(const AuthInfo& authInfo, int threadNum) {
  if (threadNum < 0) TOLV_THROW(exception::InvalidArgument, "threadNum[%d]", threadNum);
  std::vector<std::shared_ptr<TransferAgent>> agents;
  for (int i = 0; i < threadNum; ++i) agents.push_back(TransferAgent::factory(authInfo));
  return agents;
}

std::shared_ptr<TransferAgent>& agentOf(std::vector<std::shared_ptr<TransferAgent>>& agents, int threadOrderID) {
  // The sign is tested before the cast, which would turn -1 into a huge value. With 4 agents, 0 to
  // 3 pass and 4 is refused.
  if (threadOrderID < 0 || static_cast<size_t>(threadOrderID) >= agents.size()) {
    TOLV_THROW(exception::InvalidArgument, "invalid _pTA size [%zd], threadOrderID[%d]",
               static_cast<ssize_t>(agents.size()), threadOrderID);
  }
  return agents[static_cast<size_t>(threadOrderID)];
}

}  // namespace tolvkit::transfer_detail

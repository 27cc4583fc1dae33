#include <tolvkit/service_agent/service_agent.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_call.h"

namespace tolvkit {

KorviServiceAgent::KorviServiceAgent(const AuthInfo& auth) : account_(auth) {
  if (account_.accountId.empty()) TOLV_THROW(exception::InvalidArgument, "accountId empty");
  baseUrl_ = getKorviServiceUrl();
  connection_ = agent_detail::openConnection(baseUrl_, account_.privateKey);
}

KorviServiceAgent::~KorviServiceAgent() = default;

}  // namespace tolvkit

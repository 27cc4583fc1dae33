#include "agent_call.h"

#include <tolvkit/exception/classes.h>
#include <tolvkit/transfer_agent/retry.h>
#include <tolvkit/transfer_agent/transfer_response.h>

namespace tolvkit::agent_detail {

std::unique_ptr<RestClient::Connection> openConnection(const std::string& baseUrl, const std::string& signingKey) {
  auto connection = std::make_unique<RestClient::Connection>(baseUrl);
  connection->SetKorviPrivateKey(signingKey);
  return connection;
}

RestClient::Response perform(RestClient::Connection& connection, HttpMethod method,
                             const RestClient::Request& request) {
  switch (method) {
    case HttpMethod::Get: return connection.get(request);
    case HttpMethod::Post: return connection.post(request);
    case HttpMethod::Put: return connection.put(request);
    case HttpMethod::Delete: break;
  }
  return connection.del(request);
}

RestClient::Response runCall(RestClient::Connection& connection, RestClient::Request& request, int budget,
                             RetryPolicy policy,
                             const std::function<RestClient::Response(const RestClient::Request&)>& attempt) {
  RestClient::Response response;
  const auto call = [&](int, const RestClient::Request& sent) {
    response = attempt(sent);
    checkTransferResponse(connection.GetInfo(), response);
  };
  switch (policy) {
    case RetryPolicy::Service: korviServiceRetryDecorator(request, call, budget); break;
    case RetryPolicy::ByErrorParams: korviServiceRetryByErrorParamsDecorator(request, call, budget); break;
    case RetryPolicy::Once: call(0, request); break;
  }
  return response;
}

RestClient::Response runCall(RestClient::Connection& connection, RestClient::Request& request, HttpMethod method,
                             int budget, RetryPolicy policy) {
  return runCall(connection, request, budget, policy,
                 [&](const RestClient::Request& sent) { return perform(connection, method, sent); });
}

void requireDedupToken(const std::string& token) {
  if (token.empty()) TOLV_THROW(exception::InvalidArgument, "dedupToken empty");
}

std::string shortBlob(const std::string& blob) {
  constexpr size_t kShown = 32;
  if (blob.size() <= kShown) return blob;
  return blob.substr(0, kShown) + "...(" + std::to_string(blob.size()) + " bytes)";
}

}  // namespace tolvkit::agent_detail

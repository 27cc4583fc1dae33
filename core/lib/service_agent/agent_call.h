// What every service agent call shares: its connection, the call closure that performs
// one HTTP method and checks the reply, the retry policy, and the safe form of key blobs
// for exception texts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tolvkit/transfer_agent/restclient/connection.h>

namespace tolvkit::agent_detail {

enum class HttpMethod { Get, Post, Put, Delete };

enum class RetryPolicy {
  Service,        // korviServiceRetryDecorator
  ByErrorParams,  // korviServiceRetryByErrorParamsDecorator
  Once,           // one attempt, no decorator
};

// A connection on `baseUrl`; signed with `signingKey` unless it is empty.
std::unique_ptr<RestClient::Connection> openConnection(const std::string& baseUrl, const std::string& signingKey);

// One HTTP exchange with `method`; the response is not checked.
RestClient::Response perform(RestClient::Connection& connection, HttpMethod method, const RestClient::Request& request);

// Runs `attempt` (one exchange) under `policy` with `budget` retries; every attempt's
// reply goes through checkTransferResponse. Returns the reply of the successful attempt.
RestClient::Response runCall(RestClient::Connection& connection, RestClient::Request& request, int budget,
                             RetryPolicy policy,
                             const std::function<RestClient::Response(const RestClient::Request&)>& attempt);
RestClient::Response runCall(RestClient::Connection& connection, RestClient::Request& request, HttpMethod method,
                             int budget, RetryPolicy policy = RetryPolicy::Service);

// Stream calls without the account's dedup token would reach no stream: raises
// InvalidArgument "dedupToken empty".
void requireDedupToken(const std::string& token);

// A blob quoted in an exception text: its first 32 bytes, then "...(<N> bytes)" when
// there were more.
std::string shortBlob(const std::string& blob);

}  // namespace tolvkit::agent_detail

// The three ways a service agent starts a request from an account record, and the
// stream command headers. Each builder registers the account's dedup token, session id and
// private key with the request's `secrets`, so no call can show them in a log or error.
#pragma once

#include <string>

#include <tolvkit/transfer_agent/command_info.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace tolvkit {

// Header "account" = accountId and nothing else. An empty account id raises
// InvalidArgument "account id is empty".
RestClient::Request getDedupInternalRequest(const AuthInfo& auth);
// getDedupInternalRequest, then the session credential (Request::setAuth), then the path
// prefix "/scope" when the account's flags carry AuthInfo::FLAG_SCOPE.
RestClient::Request getDedupRequest(const AuthInfo& auth);
// The session credential only: no account header, no account id check, never "/scope".
RestClient::Request getOtherAuthRequest(const AuthInfo& auth);

// Sets (or replaces) "Tolv-Createfile-Token" = token, "Umbrixa-Command-Id" = cmdId in
// decimal and "Umbrixa-Is-Resume" = "true" / "false"; registers the token with `secrets`.
void set_stream_command_headers(RestClient::Request& request, const std::string& token,
                                const KorviCommandInfo& commandInfo);

}  // namespace tolvkit

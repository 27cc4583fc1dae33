#include <tolvkit/transfer_agent/request_builders.h>

#include <tolvkit/exception/classes.h>

namespace tolvkit {

namespace {

// Every request of an agent masks the account's secrets wherever a call puts them.
RestClient::Request accountRequest(const AuthInfo& auth) {
  RestClient::Request request;
  request.secrets.add(auth.dedupToken);
  request.secrets.add(auth.ssoId);
  request.secrets.add(auth.privateKey);
  return request;
}

}  // namespace

RestClient::Request getDedupInternalRequest(const AuthInfo& auth) {
  if (auth.accountId.empty()) TOLV_THROW(exception::InvalidArgument, "account id is empty");
  RestClient::Request request = accountRequest(auth);
  request.headers["account"] = auth.accountId;
  return request;
}

RestClient::Request getDedupRequest(const AuthInfo& auth) {
  RestClient::Request request = getDedupInternalRequest(auth);
  request.setAuth(auth);
  if ((auth.flags & AuthInfo::FLAG_SCOPE) != 0) request.pathPrefix = "/scope";
  return request;
}

RestClient::Request getOtherAuthRequest(const AuthInfo& auth) {
  RestClient::Request request = accountRequest(auth);
  request.setAuth(auth);
  return request;
}

void set_stream_command_headers(RestClient::Request& request, const std::string& token,
                                const KorviCommandInfo& commandInfo) {
  request.headers["Tolv-Createfile-Token"] = token;
  request.secrets.add(token);
  request.headers["Umbrixa-Command-Id"] = std::to_string(commandInfo.cmdId);
  request.headers["Umbrixa-Is-Resume"] = commandInfo.isResume ? "true" : "false";
}

}  // namespace tolvkit

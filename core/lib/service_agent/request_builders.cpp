#include <tolvkit/service_agent/request_builders.h>

#include <tolvkit/exception/classes.h>

namespace tolvkit {

RestClient::Request getDedupInternalRequest(const AuthInfo& auth) {
  if (auth.accountId.empty()) TOLV_THROW(exception::InvalidArgument, "account id is empty");
  RestClient::Request request;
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
  RestClient::Request request;
  request.setAuth(auth);
  return request;
}

void set_stream_command_headers(RestClient::Request& request, const std::string& token,
                                const KorviCommandInfo& commandInfo) {
  request.headers["Tolv-Createfile-Token"] = token;
  request.headers["Umbrixa-Command-Id"] = std::to_string(commandInfo.cmdId);
  request.headers["Umbrixa-Is-Resume"] = commandInfo.isResume ? "true" : "false";
}

}  // namespace tolvkit

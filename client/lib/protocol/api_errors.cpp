#include <json/value.h>

#include <cstdlib>
#include <string>

#include <tolvkit/fmt/secret_mask.h>

#include <korvi-daemon/protocol/api_errors.h>

namespace Korvi {

namespace {

// Header values and JSON members whose names mark them as secret, masked whole.
Json::Value maskedObject(const std::map<std::string, std::string>& values) {
  const tolvkit::fmt::SecretMask mask;
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : mask.headers(values)) object[name] = value;
  return object;
}

// The leading decimal digits of a number or a text; anything else is 0.
long long leadingNumber(const Json::Value& value) {
  if (value.isIntegral()) return value.asInt64();
  if (!value.isString()) return 0;
  return std::strtoll(value.asCString(), nullptr, 10);
}

std::string memberText(const Json::Value& data, const char* name) {
  const Json::Value& member = data[name];
  if (member.isNull()) return "";
  return member.isString() ? member.asString() : member.toStyledString();
}

template <class E>
[[noreturn]] void raise(const std::string& message) {
  throw E("%s", message.c_str());
}

template <class E>
[[noreturn]] void raiseStatus(Http::Code status, const Http::Request& request, const char* message) {
  throw E(static_cast<int>(status), jsonify(request), "%s", message);
}

}  // namespace

Json::Value jsonify(const Http::Request& request) {
  const tolvkit::fmt::SecretMask mask;
  Json::Value out(Json::objectValue);
  out["base_url"] = request.base_url;
  out["path"] = request.path;
  out["method"] = static_cast<int>(request.method);
  out["payload"] = mask.json(request.payload);
  Json::Value proxy(Json::objectValue);
  proxy["use_proxy"] = request.proxy.use_proxy;
  proxy["active_auth"] = request.proxy.active_auth;
  proxy["url"] = request.proxy.url;
  proxy["port"] = request.proxy.port;
  proxy["username"] = request.proxy.username;
  out["proxy"] = proxy;
  if (!request.queries.empty()) {
    std::map<std::string, std::string> queries;
    for (const auto& [name, value] : request.queries) queries[name] = value;
    out["queries"] = maskedObject(queries);
  }
  if (!request.headers.empty()) out["headers"] = maskedObject(request.headers);
  if (!request.cookies.empty()) out["cookies"] = maskedObject(request.cookies);
  return out;
}

Json::Value jsonify(const Http::Response& response) {
  const tolvkit::fmt::SecretMask mask;
  Json::Value out(Json::objectValue);
  out["data"] = mask.json(response.data);
  out["code"] = static_cast<Json::Int64>(response.code);
  if (!response.cookies.empty()) {
    Json::Value cookies(Json::arrayValue);
    // A cookie line carries the session id whatever its name.
    for (const std::string& cookie : response.cookies) cookies.append(tolvkit::fmt::maskSecret(cookie));
    out["cookies"] = cookies;
  }
  if (!response.headers.empty()) out["headers"] = maskedObject(response.headers);
  return out;
}

void throwResponseError(const Http::Response& response) {
  const Json::Value& data = response.data;
  if (!data.isObject() || !data.isMember("error_code")) return;
  const std::string service = memberText(data, "service");
  if (service == "bkp-stor") {
    if (memberText(data, "error_code") == "tolvkit::exception::server::KeyPairNotFound") {
      raise<Agent::StorageKeyPairNotFound>(memberText(data, "error_msg"));
    }
    return;
  }
  const std::string message = memberText(data, "error_desc");
  const long long code = leadingNumber(data["error_code"]);
  if (service == "bkp-srv") {
    switch (code) {
      case 21: raise<Authentication::RoleInvalid>(message);
      case 0x2001: raise<Agent::RunningTaskNotFound>(message);
      case 0x4001: raise<Agent::VersionTooLow>(message);
      case 0x6001: raise<Agent::ProjectNotFound>(message);
      case 0x7001: raise<Agent::DeviceRemoved>(message);
      case 0x7002: raise<Agent::TokenNotFound>(message);
      case 0x7004: raise<Agent::NoDefaultPolicy>(message);
      default: return;
    }
  }
  if (service == "bkp-billing" && code == 6001) raise<Authentication::RoleInvalid>(message);
}

void throwAuthenticationError(Http::Code /*status*/, const Http::Response& response) {
  const Json::Value& data = response.data;
  if (!data.isObject() || !data.isMember("message")) return;
  const std::string message = memberText(data, "message");
  if (message.find("invalid date string") != std::string::npos) raise<Authentication::TimeSkew>(message);
  if (message.find("public key is in blacklist") != std::string::npos) {
    raise<tolvkit::exception::AccountSuspended>(message);
  }
}

void throwHttpError(Http::Code status, const Http::Request& request, const Http::Response& response) {
  switch (status) {
    case 400: throwResponseError(response); raiseStatus<Http::BadRequest>(status, request, "Bad request");
    case 401: raiseStatus<Http::Unauthorized>(status, request, "Unauthorized");
    case 403:
      throwResponseError(response);
      throwAuthenticationError(status, response);
      raiseStatus<Http::Forbidden>(status, request, "Forbidden");
    case 404: throwResponseError(response); raiseStatus<Http::NotFound>(status, request, "Not found");
    case 405: raiseStatus<Http::MethodNotAllow>(status, request, "Method not allow");
    case 409: raiseStatus<Http::Conflict>(status, request, "Conflict");
    case 500:
      throwResponseError(response);
      raiseStatus<Http::InternalServerError>(status, request, "Internal server error");
    case 501: raiseStatus<Http::NotImplement>(status, request, "Not implement");
    case 502: raiseStatus<Http::BadGateway>(status, request, "Bad gateway");
    case 503: raiseStatus<Http::ServiceUnavailable>(status, request, "Service unavailable");
    case 504: raiseStatus<Http::GatewayTimeout>(status, request, "Gateway timeout");
    default: return;
  }
}

}  // namespace Korvi

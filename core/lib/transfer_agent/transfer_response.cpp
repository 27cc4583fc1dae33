/*
 * Decides whether one finished HTTP exchange succeeded, and throws a typed exception if it did
 * not. A failed transfer is judged first, because its reply code is a curl number and not an HTTP
 * status. After that, a code outside 200 to 299 is mapped by the JSON body if that names a class,
 * and by the status otherwise. The URL and total time of the last request go into the message on
 * both paths.
 */
#include <tolvkit/transfer_agent/transfer_response.h>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/exception/from_json.h>
#include <tolvkit/fmt/json.h>

namespace tolvkit {

namespace {

namespace ex = tolvkit::exception;

template <class Cls>
[[noreturn]] void raise(int code, const std::string& message) {
  // The first argument becomes the error code, 0 as no service code is known here; the second
  // becomes the network code, a curl number or an HTTP status.
  throw Cls(0, code, "%s", message.c_str());
}

// The message is never a format of its own: "%" in a URL or body stays as it is.
[[noreturn]] void throw_curl_error(int code, const std::string& body, const std::string& url, double totalTime,
                                   const std::string& detail) {
  const std::string head =
      ex::sprintf("transfer failed url[%s], total time [%.2f], detail[%s]", url.c_str(), totalTime, detail.c_str());
  const std::string message = ex::sprintf("%s, curl=[%d/%s]", head.c_str(), code, body.c_str());
  // These are libcurl's numbers: 7 is a refused connection, 28 a timeout, 52 an empty reply, and
  // all three count as RequestTimeout. 23 is a failed write of the body.
  switch (code) {
    case 6: raise<ex::NoSuchAddress>(code, message);
    case 7:
    case 18:
    case 28:
    case 35:
    case 52:
    case 55:
    case 56:
    case 81: raise<ex::RequestTimeout>(code, message);
    case 23: raise<ex::NoSpace>(code, message);
    default: raise<ex::NetworkError>(code, message);
  }
}

// The reply decides the class; what of it enters the message is masked by `secrets`, since
// a server may echo what it was sent.
[[noreturn]] void throw_http_error(int status, const std::string& body, const std::string& url, double totalTime,
                                   const fmt::SecretMask& secrets) {
  const std::string head = ex::sprintf("transfer failed url[%s], total time [%.2f]", url.c_str(), totalTime);
  if (!body.empty()) {
    Json::Value json;
    try {
      json = tolvkit::fmt::to_json(body);
    } catch (const ex::Exception&) {
      json = Json::Value();  // not JSON: the status decides
    }
    if (json.isObject() && json.isMember("name")) {
      const Json::Value& previous = json["error_msg"];
      // Looking up a missing error_msg inserts a null, which yields an empty string here, so the
      // text then starts with "; ". With "m" it reads "m; transfer failed url[...".
      json["error_msg"] = secrets.text(previous.isString() ? previous.asString() : std::string()) + "; " + head;
      ex::throwFromJson(json, status);
    }
  }
  const std::string message = ex::sprintf("%s, http status=[%d/%s]", head.c_str(), status, secrets.text(body).c_str());
  // Searches the unmasked body and minds case: with 413, "Upload exceeds quota" gives NoQuota but
  // "upload exceeds quota" gives NetworkError.
  const auto contains = [&body](const char* text) { return body.find(text) != std::string::npos; };
  switch (status) {
    case 400:
    case 422: raise<ex::BadRequest>(status, message);
    case 401: raise<ex::Unauthorized>(status, message);
    case 403:
      if (contains("invalid date string")) raise<ex::TimeSkewError>(status, message);
      if (contains("public key is in blacklist")) raise<ex::AccountSuspended>(status, message);
      raise<ex::NoPerm>(status, message);
    case 404: raise<ex::NotFound>(status, message);
    case 408: raise<ex::RequestTimeout>(status, message);
    case 413:
      if (contains("Upload exceeds quota")) raise<ex::NoQuota>(status, message);
      raise<ex::NetworkError>(status, message);
    case 429: raise<ex::TooManyRequests>(status, message);
    case 500: raise<ex::ServerInternalError>(status, message);
    case 503: raise<ex::ServiceUnavailable>(status, message);
    case 507: raise<ex::NoQuota>(status, message);
    default: raise<ex::NetworkError>(status, message);
  }
}

}  // namespace

void checkTransferResponse(const RestClient::Connection::Info& info, const RestClient::Response& response) {
  const auto& last = info.lastRequest;
  // curlCode picks the branch, but response.code is what gets mapped and reported: curlCode 100
  // with code -1 ends in the default, NetworkError.
  if (last.curlCode != 0) {
    throw_curl_error(response.code, last.secrets.text(response.body), last.url, last.totalTime, last.curlError);
  }
  if (response.code < 200 || response.code > 299) {
    throw_http_error(response.code, response.body, last.url, last.totalTime, last.secrets);
  }
}

}  // namespace tolvkit

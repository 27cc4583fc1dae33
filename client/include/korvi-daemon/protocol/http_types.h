// The records of one exchange with the cloud service: the request that the factory fills, the
// plug-ins amend and a sender carries out, the reply that the sender fills, and the proxy settings
// that travel inside the request. Plain values: copies are deep, and none of them is thread-safe
// on its own (each exchange owns its pair).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace Korvi::Http {

// The values are stored and compared as integers; keep them.
enum class Method : int { GET = 0, POST = 1, DELETE = 2, PATCH = 3, PUT = 4 };

// An HTTP status.
using Code = int64_t;

// "GET", "POST", "DELETE", "PATCH" or "PUT"; "" for any value outside the enumeration.
std::string getHttpMethodString(Method method);

struct ProxyInfo {
  bool use_proxy = false;
  bool active_auth = false;  // the proxy wants username and password
  std::string url;           // host (or host URL) without the port
  int port = 0;
  std::string username;
  std::string password;
};

struct Request {
  // The address is base_url immediately followed by path; nothing is inserted between them.
  std::string base_url;
  std::string path;
  Method method = Method::GET;
  // When set, the reply body goes to this file instead of being parsed as JSON.
  std::string download_location;
  // When set, this file's contents are the body, whatever the method.
  std::string upload_file;
  // When set (and no upload file is named), sent as the body instead of the payload.
  std::string raw_body;
  Json::Value payload;
  ProxyInfo proxy;
  // In order; a name may occur more than once.
  std::vector<std::pair<std::string, std::string>> queries;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> cookies;
};

struct Response {
  Json::Value data;
  // Names in lower case; when redirects were followed, the last response's values.
  std::map<std::string, std::string> headers;
  // The transfer's cookies, one Netscape cookie-file line each.
  std::vector<std::string> cookies;
  Code code = 0;            // status of the last response received
  double total_time = 0.0;  // seconds
};

// A short summary for logs: "url" (base_url + path, no queries), "Method", and, only when not
// empty, "Queries", "Header" and "Cookies" as arrays of "name:value" strings in list/name order.
// Values are copied as they are; callers mask secrets before the summary leaves the process.
Json::Value requestToJson(const Request& request);

}  // namespace Korvi::Http

#include <korvi-daemon/protocol/http_types.h>

namespace Korvi::Http {

std::string getHttpMethodString(Method method) {
  switch (method) {
    case Method::GET: return "GET";
    case Method::POST: return "POST";
    case Method::DELETE: return "DELETE";
    case Method::PATCH: return "PATCH";
    case Method::PUT: return "PUT";
  }
  return "";
}

namespace {

template <typename Pairs>
void appendNameValues(const Pairs& pairs, Json::Value& array) {
  for (const auto& [name, value] : pairs) array.append(name + ":" + value);
}

}  // namespace

Json::Value requestToJson(const Request& request) {
  Json::Value summary(Json::objectValue);
  summary["url"] = request.base_url + request.path;
  summary["Method"] = getHttpMethodString(request.method);
  if (!request.queries.empty()) appendNameValues(request.queries, summary["Queries"]);
  if (!request.headers.empty()) appendNameValues(request.headers, summary["Header"]);
  if (!request.cookies.empty()) appendNameValues(request.cookies, summary["Cookies"]);
  return summary;
}

}  // namespace Korvi::Http

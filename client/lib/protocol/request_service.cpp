#include <json/value.h>

#include <regex>

#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>

namespace Korvi::Http {

namespace {

// Arrays, objects and null are usable reply data; any other JSON type is not.
bool jsonFormatValid(const Response& response, std::string* errorText) {
  if (response.data.isArray()) return true;
  try {
    (void)response.data.isMember("something");
    return true;
  } catch (const Json::Exception& e) {
    *errorText = "response json format invalid: '" + response.data.toStyledString();
    // toStyledString ends the text with a line feed; the message shows the bare value.
    if (!errorText->empty() && errorText->back() == '\n') errorText->pop_back();
    *errorText += "', [" + std::string(e.what()) + "]\n";
    return false;
  }
}

Json::Value errorData(const std::string& text) {
  Json::Value data(Json::objectValue);
  data["error_desc"] = text;
  return data;
}

}  // namespace

RequestServicePlugin::~RequestServicePlugin() = default;

int RequestServicePlugin::beforeSend(Request& /*request*/) { return 0; }

int RequestServicePlugin::afterSend(const Request& /*request*/, const Response& /*response*/) { return 0; }

RequestService::RequestService(Sender* sender) : sender_(sender) {}

RequestService::~RequestService() = default;

void RequestService::addPlugin(RequestServicePlugin* plugin) { plugins_.emplace_back(plugin); }

int RequestService::send(Request& request, Response& response, std::string* errorText) {
  if (!sender_) return -1;
  for (const auto& plugin : plugins_) {
    if (plugin->beforeSend(request) < 0) return -1;
  }
  const int result = sender_->send(request, response, errorText);
  if (result < 0 && result != -4) return result;
  if (result == -4) response.data = errorData(*errorText);
  if (!jsonFormatValid(response, errorText)) response.data = errorData(*errorText);
  for (const auto& plugin : plugins_) {
    if (plugin->afterSend(request, response) < 0) return -1;
  }
  return 0;
}

}  // namespace Korvi::Http

namespace Korvi {

namespace {

bool pathCompare(const std::string& pattern, const std::string& path) {
  return std::regex_match(path, std::regex(pattern, std::regex::ECMAScript));
}

bool isRequestAPIType(const Http::Request& request, API api) {
  const Http::Request model = RequestFactory::create(UrlInfo(), api);
  if (request.method != model.method) return false;
  switch (api) {
    case API::GetRunningTaskResult:
      return pathCompare(R"(/agent-backup/v1/agent/running-task/result/\d*)", request.path);
    case API::GetBackupPolicy: return pathCompare(R"(/agent-backup/v1/device/\d+/backup-policy)", request.path);
    default: return request.path == model.path;
  }
}

}  // namespace

int KorviBasePlugin::beforeSend(Http::Request& request) {
  if (!isIgnored(request)) __beforeSend(request);
  return 0;
}

int KorviBasePlugin::afterSend(const Http::Request& request, const Http::Response& response) {
  if (!isIgnored(request)) __afterSend(request, response);
  return 0;
}

void KorviBasePlugin::addIgnoredAPI(API api) { ignored_.push_back(api); }

bool KorviBasePlugin::isIgnored(const Http::Request& request) const {
  for (const API api : ignored_) {
    if (isRequestAPIType(request, api)) return true;
  }
  return false;
}

void KorviBasePlugin::__beforeSend(Http::Request& /*request*/) {}

void KorviBasePlugin::__afterSend(const Http::Request& /*request*/, const Http::Response& /*response*/) {}

}  // namespace Korvi

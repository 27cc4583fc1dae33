#include <korvi-daemon/utility/json_text.h>

#include <memory>

#include <json/reader.h>
#include <json/value.h>

#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>

namespace Helper {

namespace {

Json::CharReader& textReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Text this process wrote never has one; a trailing comma marks a damaged value.
    builder["allowTrailingCommas"] = false;
    builder["failIfExtra"] = true;
    return builder.newCharReader();
  }());
  return *reader;
}

}  // namespace

std::string toJsonString(const Json::Value& value) { return tolvkit::fmt::to_string(value); }

bool parseJsonText(const std::string& text, Json::Value& value, std::string* problem) {
  std::string messages;
  bool ok = false;
  try {
    ok = textReader().parse(text.data(), text.data() + text.size(), &value, &messages);
  } catch (const Json::Exception& e) {
    // The reader throws instead of failing on nesting beyond its stack limit.
    messages = e.what();
  }
  if (problem != nullptr) *problem = ok ? std::string() : messages;
  return ok;
}

Json::Value fromJsonString(const std::string& text) {
  Json::Value value;
  std::string messages;
  if (parseJsonText(text, value, &messages)) return value;
  TOLV_LOG_ERROR("Failed to parse json string: [%s]\n", messages.c_str());
  return Json::Value();
}

std::string toLogText(const Json::Value& value) { return tolvkit::fmt::SecretMask().json(value).toStyledString(); }

std::string toPeerLogText(const Json::Value& value) {
  return tolvkit::fmt::shownInLog(toJsonString(tolvkit::fmt::SecretMask().json(value)));
}

}  // namespace Helper

/*
 * Converts JSON values to compact text and back, and to log text with secrets masked. Parsing runs
 * through one strict reader per thread; the overload with limits first scans the raw text and
 * calls the reader only if the text stays within them. The parse functions report failure to the
 * caller, while fromJsonString logs it and returns null.
 */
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

// Each thread builds its reader on first use and keeps it until the thread ends. A reader holds
// state while parsing, so sharing one between threads would need a lock.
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

// The first limit `text` passes, or nullptr. Brackets and commas inside strings do not count.
const char* passedLimit(const std::string& text, const JsonTextLimits& limits) {
  // Starts at one for the outermost value; each opening bracket and each comma adds one. "[1,2]"
  // counts 3: the array and its two elements.
  size_t values = 1;
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the character after a backslash, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        ++values;
        if (++depth > limits.maxDepth) return "nesting deeper than allowed";
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth to a huge number. Unbalanced
        // text passes here and is left for the reader to refuse.
        if (depth > 0) --depth;
        break;
      case ',': ++values; break;
      default: continue;
    }
    if (values > limits.maxValues) return "more values than allowed";
  }
  return nullptr;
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
  // Success clears the caller's string, so a message from an earlier call does not linger.
  if (problem != nullptr) *problem = ok ? std::string() : messages;
  return ok;
}

bool parseJsonText(const std::string& text, Json::Value& value, const JsonTextLimits& limits, std::string* problem) {
  // Runs before the reader, so text over a limit never becomes a tree of values, and `value` stays
  // as it was.
  if (const char* passed = passedLimit(text, limits)) {
    if (problem != nullptr) *problem = passed;
    return false;
  }
  return parseJsonText(text, value, problem);
}

Json::Value fromJsonString(const std::string& text) {
  Json::Value value;
  std::string messages;
  if (parseJsonText(text, value, &messages)) return value;
  TOLV_LOG_ERROR("Failed to parse json string: [%s]\n", messages.c_str());
  // A new null, not `value`, which the reader may have partly filled before it failed.
  return Json::Value();
}

std::string toLogText(const Json::Value& value) { return tolvkit::fmt::SecretMask().json(value).toStyledString(); }

// Masks while the data is still JSON, then starts from the one-line form, where toLogText gives an
// indented one.
std::string toPeerLogText(const Json::Value& value) {
  return tolvkit::fmt::shownInLog(toJsonString(tolvkit::fmt::SecretMask().json(value)));
}

}  // namespace Helper

/*
 * Parses JSON from strings, C strings or a pointer with a length, and writes it back as text. The
 * parsing overloads all end in the first one, which uses a reader kept per thread. Callers choose
 * between a success flag with an error text and a plain value without either.
 */
#include <korvi-daemon/utility/json_utils.h>

#include <cstring>
#include <memory>

#include <json/reader.h>

#include <tolvkit/fmt/json.h>

namespace JsonUtils {

namespace {

// Built once per thread with the builder's default settings, because a reader keeps state during a
// parse and cannot serve two threads at once.
Json::CharReader& threadReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  return *reader;
}

}  // namespace

bool FromString(const char* text, size_t length, Json::Value& value, std::string* error) {
  std::string messages;
  bool ok = false;
  try {
    // The end is given by the length, so `text` needs no terminating zero.
    ok = threadReader().parse(text, text + length, &value, &messages);
  } catch (const Json::Exception& e) {
    // The reader throws instead of failing on nesting beyond its stack limit.
    messages = e.what();
  }
  if (error != nullptr) *error = ok ? std::string() : messages;
  return ok;
}

bool FromString(const std::string& text, Json::Value& value, std::string* error) {
  return FromString(text.data(), text.size(), value, error);
}

// Measures with strlen, so `text` must be non-null and zero-terminated.
bool FromString(const char* text, Json::Value& value, std::string* error) {
  return FromString(text, std::strlen(text), value, error);
}

// Drops both the success flag and the message. Callers that must tell bad text from a real null
// need an overload that takes `value`.
Json::Value FromString(const char* text, size_t length) {
  Json::Value value;
  FromString(text, length, value, nullptr);
  return value;
}

Json::Value FromString(const std::string& text) { return FromString(text.data(), text.size()); }

Json::Value FromString(const char* text) { return FromString(text, std::strlen(text)); }

std::string ToString(const Json::Value& value) { return tolvkit::fmt::to_string(value); }

}  // namespace JsonUtils

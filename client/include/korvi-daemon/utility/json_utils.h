// The daemon's JSON text conversions over jsoncpp. Every thread parses with a reader of its
// own (built on the thread's first parse, released when the thread ends), so the functions
// need no lock and may run on any thread at once.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace JsonUtils {

// Parses the whole text; true on success. `error`, when given, receives the reader's formatted
// messages (empty on success). On failure `value` holds whatever the reader had built.
bool FromString(const std::string& text, Json::Value& value, std::string* error = nullptr);
bool FromString(const char* text, size_t length, Json::Value& value, std::string* error = nullptr);
bool FromString(const char* text, Json::Value& value, std::string* error = nullptr);

// The same parse into a new value, returned whatever the outcome; errors are not reported
// and callers must not rely on what a malformed text leaves.
Json::Value FromString(const std::string& text);
Json::Value FromString(const char* text, size_t length);
Json::Value FromString(const char* text);

// Compact JSON on one line, no spaces after ":" and ",", no trailing line feed.
std::string ToString(const Json::Value& value);

}  // namespace JsonUtils

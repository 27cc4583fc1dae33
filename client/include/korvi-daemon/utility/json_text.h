// JSON kept as text (database columns, settings): a compact writer and a reader that never
// throws. Both may run on any thread at once.
#pragma once

#include <cstddef>
#include <string>

namespace Json {
class Value;
}  // namespace Json

namespace Helper {

// One line, no blanks between tokens, no trailing line break; members sorted by name.
std::string toJsonString(const Json::Value& value);

// Parses the whole text as one value: trailing commas and anything but blanks and comments after
// the value are refused, as is nesting beyond the reader's limit. True on success; otherwise
// false with the reader's messages in `problem` (when given) and `value` unspecified. Never logs.
bool parseJsonText(const std::string& text, Json::Value& value, std::string* problem = nullptr);

// Bounds on what one text may make the reader build: its values (counted from the separators and
// the opening brackets, so an empty array or object counts as two) and its nesting.
struct JsonTextLimits {
  size_t maxValues;
  size_t maxDepth;
};

// parseJsonText, but a text over `limits` is refused from a scan of its characters, before the
// reader builds anything; `problem` then names the limit.
bool parseJsonText(const std::string& text, Json::Value& value, const JsonTextLimits& limits,
                   std::string* problem = nullptr);

// The same parse: the value, or null after logging "Failed to parse json string: [%s]\n" with the reader's
// messages (trailing commas are refused). The text "null" is null too: callers check the type.
Json::Value fromJsonString(const std::string& text);

// The styled text of `value` for a log line, every secret in it masked at any depth.
std::string toLogText(const Json::Value& value);

// What a log line shows of a value a peer sent: masked as by toLogText, on one line, capped and
// escaped as tolvkit::fmt::shownInLog does, so that no request can fill the log or forge a line.
std::string toPeerLogText(const Json::Value& value);

}  // namespace Helper

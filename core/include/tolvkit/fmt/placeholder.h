// Placeholder expansion shared by the daemon's messages and the desktop texts. Stateless; any thread.
#pragma once

#include <functional>
#include <string>

namespace tolvkit::fmt {

// Replaces every "{name}" (braces included) by callback(name). Scans left to right: the first
// "}" after a "{" closes it, so "{a{b}" asks for "a{b"; an unmatched brace stays as text. The
// callback runs once per occurrence and nothing is escaped: a caller filling markup escapes the values.
std::string formatPlaceholder(const std::string& text, const std::function<std::string(const std::string&)>& callback);

}  // namespace tolvkit::fmt

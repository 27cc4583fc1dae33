// String helpers shared by every library: printf into strings, splitting,
// joining, trimming, replacing, placeholder expansion and readable sizes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvkit::fmt {

std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// "true" / "false".
std::string to_string(bool value);
// "true" or "false" in any letter case; anything else raises InvalidArgument.
bool to_bool(const std::string& text);
// A whole base-10 int (leading blanks allowed); anything else raises InvalidArgument.
int to_int(const std::string& text);
// "1.50 KB": the size divided by the largest power of 1024 it reaches, then the unit.
std::string to_converted_size(uint64_t bytes, int precision);

// Replaces every "{{name}}" by callback(name); unmatched braces stay as text.
std::string format(const std::string& text, const std::function<std::string(const std::string&)>& callback);
// Text before and after the first `separator`; raises NotFound when it is absent.
std::pair<std::string, std::string> splitpair(const std::string& text, const std::string& separator);
// Splits at any character of `separators`; `compress` merges adjacent separators.
std::vector<std::string> split(const std::string& text, const std::string& separators, bool compress);
std::string join(const std::vector<std::string>& items, const std::string& separator);
std::string join(const std::vector<int>& items, const std::string& separator);
std::string join(const std::set<uint8_t>& items, const std::string& separator);
// Replaces the first (or every) occurrence; matches never overlap.
std::string replace(const std::string& text, const std::string& from, const std::string& to, bool all);
std::string rtrim(const std::string& text, const std::string& chars);
std::string ltrim(const std::string& text, const std::string& chars);
// Whether any byte is outside printable ASCII (tab and line feed count as binary).
bool isBinary(const std::string& text);

}  // namespace tolvkit::fmt

/*
 * Small text helpers: printf-style formatting, strict parsing of booleans and integers, readable
 * sizes, "{{name}}" expansion, and splitting, joining, replacing and trimming. They keep no state
 * and return new strings or lists, leaving their arguments unchanged. Input that cannot be parsed
 * or split as a pair raises a library exception, while the trimming and replacing functions return
 * the text as it is when given nothing to look for.
 */
#include <tolvkit/fmt/string.h>

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>

namespace tolvkit::fmt {

std::string vsprintf(const char* format, va_list args) { return exception::vsprintf(format, args); }

std::string sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vsprintf(format, args);
  va_end(args);
  return out;
}

std::string to_string(bool value) { return value ? "true" : "false"; }

// The whole text must be the word in any letter case: "TRUE" passes, but "1" and "true " throw.
bool to_bool(const std::string& text) {
  std::string lower = text;
  const std::locale locale;
  for (auto& c : lower) c = std::tolower(c, locale);
  if (lower == "true") return true;
  if (lower == "false") return false;
  TOLV_THROW(exception::InvalidArgument, "invalid json setting: %s", text.c_str());
}

int to_int(const std::string& text) {
  std::string firstFailure;
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used, 10);
    // stoi stops at the first character that is not a digit, so "12abc" gives 12 with used == 2,
    // and this comparison refuses it. Leading blanks are skipped and counted, so " 7" is accepted
    // while "7 " is not.
    if (used == text.size()) return value;
    TOLV_THROW(exception::InvalidArgument, "parse input[%s] partially success", text.c_str());
  } catch (const std::exception& e) {
    firstFailure = e.what();
  }
  TOLV_THROW(exception::InvalidArgument, "parse input fail: %s", firstFailure.c_str());
}

// Steps are powers of 1024: 1536 bytes with precision 1 print as "1.5 KB". The unit index stops at
// 6, the last name in the table, which also keeps the shift below 64 bits.
std::string to_converted_size(uint64_t bytes, int precision) {
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  if (bytes > 1023) {
    unit = 1;
    while (unit < 6 && bytes >= (uint64_t{1} << (10 * (unit + 1)))) ++unit;
  }
  const double divisor = static_cast<double>(uint64_t{1} << (10 * unit));
  std::ostringstream out;
  out << std::fixed << std::setprecision(precision) << static_cast<double>(bytes) / divisor << ' ' << kUnits[unit];
  return out.str();
}

// The callback receives the text between the braces untrimmed, and its result is not searched
// again. Text without a complete placeholder comes back unchanged.
std::string format(const std::string& text, const std::function<std::string(const std::string&)>& callback) {
  size_t open = text.find("{{");
  if (open == std::string::npos) return text;
  size_t close = text.find("}}", open + 2);
  if (close == std::string::npos) return text;

  std::string out;
  size_t done = 0;
  while (true) {
    // A stray "{{" before the closing braces is text; the placeholder opens at the last one.
    for (size_t next = text.find("{{", open + 1); next != std::string::npos && next < close;
         next = text.find("{{", open + 1)) {
      // Searching from open + 1 also finds overlapping braces: in "{{{x}}" the opening moves from
      // 0 to 1, so one "{" stays text and the callback gets "x".
      open = next;
    }
    out.append(text, done, open - done);
    out += callback(text.substr(open + 2, close - open - 2));
    done = close + 2;
    open = text.find("{{", done);
    if (open == std::string::npos) break;
    close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
  }
  out.append(text, done, std::string::npos);
  return out;
}

// Splits at the first separator only: "a=b=c" with "=" gives "a" and "b=c".
std::pair<std::string, std::string> splitpair(const std::string& text, const std::string& separator) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) {
    TOLV_THROW(exception::NotFound, "delimiter not found. sep=[%s]", separator.c_str());
  }
  return {text.substr(0, at), text.substr(at + separator.size())};
}

// Each character of separators is a delimiter by itself. "a,,b" gives an empty middle item unless
// compress merges the run; empty text gives one empty item.
std::vector<std::string> split(const std::string& text, const std::string& separators, bool compress) {
  std::vector<std::string> out;
  boost::algorithm::split(out, text, boost::algorithm::is_any_of(separators),
                          compress ? boost::algorithm::token_compress_on : boost::algorithm::token_compress_off);
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  // Must come first: size() - 1 would wrap around and front() has no element to return.
  if (items.empty()) return std::string();
  size_t total = separator.size() * (items.size() - 1);
  for (const auto& item : items) total += item.size();
  std::string out;
  out.reserve(total);
  out += items.front();
  for (size_t i = 1; i < items.size(); ++i) {
    out += separator;
    out += items[i];
  }
  return out;
}

std::string join(const std::vector<int>& items, const std::string& separator) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (int item : items) texts.push_back(std::to_string(item));
  return join(texts, separator);
}

// Values print as numbers, not characters, in the ascending order of the set.
std::string join(const std::set<uint8_t>& items, const std::string& separator) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (uint8_t item : items) texts.push_back(std::to_string(static_cast<unsigned>(item)));
  return join(texts, separator);
}

std::string replace(const std::string& text, const std::string& from, const std::string& to, bool all) {
  if (from.empty()) return text;
  std::string out = text;
  size_t at = out.find(from);
  while (at != std::string::npos) {
    out.replace(at, from.size(), to);
    if (!all) break;
    // Continues behind the inserted text, so replacing "a" with "aa" ends instead of matching its
    // own output.
    at = out.find(from, at + to.size());
  }
  return out;
}

// chars is a set, not a suffix: trimming "abcba" with "ab" leaves "abc".
std::string rtrim(const std::string& text, const std::string& chars) {
  if (chars.empty()) return text;
  const size_t last = text.find_last_not_of(chars);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string ltrim(const std::string& text, const std::string& chars) {
  if (chars.empty()) return text;
  const size_t first = text.find_first_not_of(chars);
  // Text made only of trimmed characters becomes empty; substr(npos) would throw.
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Anything outside printable ASCII counts, including tabs, newlines and UTF-8 bytes; empty text
// gives false.
bool isBinary(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 32 || b >= 127;
  });
}

}  // namespace tolvkit::fmt

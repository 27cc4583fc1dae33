/*
 * Replaces each "{name}" with what the callback returns for the name; an unclosed brace stays
 * text.
 */
#include <tolvkit/fmt/placeholder.h>

namespace tolvkit::fmt {

std::string formatPlaceholder(const std::string& text, const std::function<std::string(const std::string&)>& callback) {
  std::string result;
  size_t done = 0;
  size_t open = text.find('{');
  // The first "}" closes, so "{a{b}" passes "a{b" on.
  size_t close = open == std::string::npos ? std::string::npos : text.find('}', open);
  while (open != std::string::npos && close != std::string::npos) {
    result.append(text, done, open - done);
    result += callback(text.substr(open + 1, close - open - 1));
    // The search resumes in the source text, so callback results are not expanded again.
    done = close + 1;
    open = text.find('{', done);
    close = open == std::string::npos ? std::string::npos : text.find('}', open);
  }
  result.append(text, done, std::string::npos);
  return result;
}

}  // namespace tolvkit::fmt

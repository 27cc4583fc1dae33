// Name templates shared by the temporary file and folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace tolvkit::temp_names {

// An empty path gives `defaultTemplate`; a path ending in "XXXXXX" is kept; any
// other path gets ".XXXXXX" appended.
inline std::string chooseTemplate(const Path& path, const Path& defaultTemplate) {
  std::string text = path.posix_str();
  if (text.empty()) return defaultTemplate.posix_str();
  static const std::string kSuffix = "XXXXXX";
  if (text.size() >= kSuffix.size() && text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return text;
  }
  return text + "." + kSuffix;
}

// A NUL-terminated copy that mkstemp / mkdtemp may fill in.
inline std::vector<char> writable(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

// Element-wise equality: repeated separators do not matter, a trailing "/" does.
inline bool samePath(const Path& a, const Path& b) {
  return std::filesystem::path(a.posix_str()) == std::filesystem::path(b.posix_str());
}

}  // namespace tolvkit::temp_names

// Name templates shared by the temporary file and folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <stdio.h>

#include <cerrno>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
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

// Moves `from` onto `target`, replacing what is there. A target equal to `from`
// element by element (repeated separators do not matter, a trailing "/" does)
// raises InvalidArgument; a failed rename raises by errno.
inline void moveOnto(const Path& from, const Path& target) {
  const std::string source = from.posix_str();
  const std::string destination = target.posix_str();
  if (std::filesystem::path(source) == std::filesystem::path(destination)) {
    TOLV_THROW(exception::InvalidArgument, "rename to the same path[%s]", destination.c_str());
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to rename[%s -> %s]", source.c_str(), destination.c_str());
  }
}

}  // namespace tolvkit::temp_names

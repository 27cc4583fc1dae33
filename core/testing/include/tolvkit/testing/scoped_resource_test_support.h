// Test helpers of this folder: file content and mode, the umask, and the default
// logger captured in a file.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::testing {

using tolvkit::testing::readFile;

// Permission bits of the path itself; 0 when it cannot be examined.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask for its lifetime.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// Sends the default logger to a private file for its lifetime.
class CapturedLog {
 public:
  CapturedLog() { Logger::Initialize(Logger::TYPE_FILE, dir_.file("log"), "", "", 10, Logger::THREAD_SAFE); }
  ~CapturedLog() { Logger::Destroy(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines that contain `text`.
  std::vector<std::string> grep(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace tolvkit::testing

// Test helpers of this folder: the default logger captured in a file.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/log/logger.h>
#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::testing {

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

// Test helper: routes one logger into a file of a temporary folder, the client's components (and
// `components`) at debug level, for tests that check the lines code writes. Restores nothing else.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace korvi::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name = Logger::DEFAULT_NAME, const std::vector<std::string>& components = {})
      : name_(name) {
    const std::string levels = dir_.file("levels");
    std::ofstream out(levels);
    out << "default_component=7\nutility_debug=7\nkorvi_api_plugins=7\n";
    for (const std::string& component : components) out << component << "=7\n";
    out.close();
    Logger::Initialize(Logger::TYPE_FILE, dir_.file("log"), levels, "", 10, Logger::THREAD_SAFE, name_);
  }
  ~LogCapture() { Logger::Destroy(name_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return tolvkit::testing::readFile(dir_.file("log")); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  // How often `part` occurs in the captured lines.
  size_t count(const std::string& part) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  tolvkit::testing::TempDir dir_;
  std::string name_;
};

}  // namespace korvi::testing

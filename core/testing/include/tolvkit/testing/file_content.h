// Whole-file reads and writes for test set-up and checks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tolvkit::testing {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Creates or truncates the file with exactly `content`; throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& content);
// What the gzip file at `path` holds, uncompressed; nullopt when it is missing or is not one whole gzip
// stream.
std::optional<std::string> readGzipFile(const std::string& path);

// A file that only grows, such as a log another process appends to, polled for its whole text: each
// text() reads only what was appended since the last one, so polling costs the new bytes, not the file.
// A file that got shorter or was replaced (a rotated log) is read afresh; a missing one reads empty.
// Not thread-safe.
class GrowingFile {
 public:
  explicit GrowingFile(std::string path) : path_(std::move(path)) {}
  // The file's bytes as they are now.
  const std::string& text();

 private:
  std::string path_;
  std::string text_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace tolvkit::testing

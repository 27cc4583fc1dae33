// Whole-file reads and writes for test set-up and checks.
#pragma once

#include <string>

namespace tolvkit::testing {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Creates or truncates the file with exactly `content`; throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& content);

}  // namespace tolvkit::testing

// Shared by the repository-state tests: a temporary repository root and raw files.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/temp_dir.h>

#include "../golden_file.h"

namespace DedupEngine::testing {

// A temporary root with an empty @data.
class TempRepo {
 public:
  TempRepo() { std::filesystem::create_directory(dir_.path() + "/@data"); }
  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  std::string data(const std::string& name) const { return dir_.path() + "/@data/" + name; }

 private:
  tolvkit::testing::TempDir dir_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The committed fixture of this folder's testdata.
inline std::string golden(const std::string& name) { return readGolden(__FILE__, name); }

// The raised message ends with the text the code formats after its "[pid]file:line " prefix.
MATCHER_P(Says, text, "") { return arg.size() >= std::string(text).size() && arg.ends_with(text); }

}  // namespace DedupEngine::testing

// Shared by the repository-state tests: a temporary repository root and raw files.
#pragma once

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/testing/golden_file.h>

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

using tolvkit::testing::readFile;
using tolvkit::testing::writeFile;

// The committed fixture of the repository tests' testdata.
inline std::string golden(const std::string& name) { return readModuleGolden("repository", name); }

// The raised message ends with the text the code formats after its "[pid]file:line " prefix.
MATCHER_P(Says, text, "") { return arg.size() >= std::string(text).size() && arg.ends_with(text); }

}  // namespace DedupEngine::testing

// Test helper: reads a golden fixture from the "testdata" folder beside a test source.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace DedupEngine::testing {

// `testSource` is the test's __FILE__ (an absolute path in this build).
inline std::string readGolden(const char* testSource, const std::string& name) {
  const auto path = std::filesystem::path(testSource).parent_path() / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing golden fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace DedupEngine::testing

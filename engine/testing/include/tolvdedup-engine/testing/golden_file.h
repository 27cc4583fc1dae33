// Test helper: reads a golden fixture from the "testdata" folder beside a test source, or
// of an engine module by name.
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

// The fixture `name` of the engine module folder `module` (engine/lib/<module>/testdata), for
// helpers shared beyond that folder. Found from this header's place in engine/testing/include.
inline std::string readModuleGolden(const std::string& module, const std::string& name) {
  const auto engineLib = std::filesystem::path(__FILE__).parent_path() / "../../../../lib";
  return readGolden((engineLib / module / "module").c_str(), name);
}

}  // namespace DedupEngine::testing

// The built device host installed as the kernel extension of a macOS stand-in world: placed in a bundle where
// the world's `kextload` finds it, and unloaded with the world's `kextunload` when the object ends, so that no host
// outlives its test. Needs the stand-in world's environment (tolvkit::testing::MacosStandin) for its whole life; not
// thread-safe. Failures of the helper itself raise std::runtime_error.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvi::kext::testing {

// Runs a macOS tool of the stand-in world (`program` from MacosStandin::binDir()) in the current environment:
// its exit code (-1 when it did not exit) and standard output. Its standard error goes to `folder`/tools.err.
std::pair<int, std::string> runStandinTool(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& folder);

class StandinExtension {
 public:
  // Links `hostProgram` into `bundleFolder` (a real folder; below the world's platform root for a macOS path) at
  // the place kextload starts it from; `folder` (made when missing) holds the tools' output.
  StandinExtension(const std::string& bundleFolder, const std::string& hostProgram, const std::string& folder);
  // For a bundle the install rules laid out, which holds the host already: only the unload at the end.
  explicit StandinExtension(const std::string& folder);
  ~StandinExtension();
  StandinExtension(const StandinExtension&) = delete;
  StandinExtension& operator=(const StandinExtension&) = delete;

  // "com.tolvern.korvibackupkext-v2 (1.7)": how kextstat lists the extension while its host runs.
  static const char* listedName();

 private:
  std::string folder_;
};

}  // namespace korvi::kext::testing

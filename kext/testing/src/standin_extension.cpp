#include <korvi-kext/testing/standin_extension.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>

namespace korvi::kext::testing {

std::pair<int, std::string> runStandinTool(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& folder) {
  tolvkit::process::SubProcess tool(tolvkit::Path(tolvkit::testing::MacosStandin::binDir() + "/" + program), args);
  tool.keepEnv(true);
  const std::string out = folder + "/" + program + ".out";
  std::filesystem::remove(out);
  tool.setStdOutput(tolvkit::Path(out), 0600);
  tool.setStdError(tolvkit::Path(folder + "/tools.err"), 0600);
  const int status = tool.call();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, tolvkit::testing::readFile(out)};
}

StandinExtension::StandinExtension(const std::string& bundleFolder, const std::string& hostProgram,
                                   const std::string& folder)
    : folder_(folder) {
  // The unload's output goes there: without it kextunload never runs and the host outlives its test.
  std::filesystem::create_directories(folder_);
  std::filesystem::create_directories(bundleFolder + "/Contents/MacOS");
  std::filesystem::create_symlink(hostProgram, bundleFolder + "/Contents/MacOS/korvi-kexthost");
}

StandinExtension::StandinExtension(const std::string& folder) : folder_(folder) {
  std::filesystem::create_directories(folder_);
}

StandinExtension::~StandinExtension() {
  // kextunload stops a running host and waits for its end; with nothing loaded it exits 1.
  const auto unload = runStandinTool("kextunload", {"-b", "com.tolvern.korvibackupkext-v2"}, folder_);
  if (unload.first != 0 && unload.first != 1) {
    std::fprintf(stderr, "StandinExtension: kextunload failed with %d: %s\n", unload.first,
                 tolvkit::testing::readFile(folder_ + "/tools.err").c_str());
  }
}

const char* StandinExtension::listedName() { return "com.tolvern.korvibackupkext-v2 (1.7)"; }

}  // namespace korvi::kext::testing

/*
 * Installs the named components of the CMake build one after another below `root`, and throws with
 * the output of the first install that fails; components installed before it stay in place.
 */
#include <tolvkit/testing/installed_tree.h>

#include <sys/wait.h>

#include <stdexcept>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::testing {

void installComponents(const std::string& root, const std::vector<std::string>& components) {
  const TempDir scratch;
  for (const std::string& component : components) {
    tolvkit::process::SubProcess install(
        {KORVI_CMAKE_COMMAND, "--install", KORVI_BUILD_DIR, "--prefix", root, "--component", component});
    install.keepEnv(true);
    install.setStdInput(tolvkit::Path("/dev/null"));
    install.setStdOutput(tolvkit::Path(scratch.file("out")), 0600);
    install.setStdError(tolvkit::Path(scratch.file("err")), 0600);
    const int status = install.call();
    // The status is a wait status, so an install ended by a signal counts as failed too, not only
    // one with a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("installing the component " + component + " below " + root + " failed:\n" +
                               readFile(scratch.file("out")) + readFile(scratch.file("err")));
    }
  }
}

}  // namespace tolvkit::testing

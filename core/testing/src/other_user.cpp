#include <tolvkit/testing/other_user.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <tolvkit/platform/process_table.h>

namespace tolvkit::testing {

int runAsUser(unsigned uid, unsigned gid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int failedStep = 0;
    if (platform::switchUserForExec(uid, gid, nullptr, 0, &failedStep) != 0) ::_exit(255);
    ::_exit(body() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

int runAsNobody(const std::function<int()>& body) { return runAsUser(kNobodyId, kNobodyId, body); }

void makeSharedFolderOfNobody(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), kNobodyId, kNobodyId) != 0 ||
      ::chmod(path.c_str(), 01777) != 0) {
    throw std::runtime_error("cannot make the shared folder " + path);
  }
}

}  // namespace tolvkit::testing

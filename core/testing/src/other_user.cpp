#include <tolvkit/testing/other_user.h>

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace tolvkit::testing

#include <tolvkit/testing/other_user.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvkit::testing {

int runAsNobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
        ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0 || ::setuid(0) == 0) {
      ::_exit(255);
    }
    ::_exit(body() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tolvkit::testing

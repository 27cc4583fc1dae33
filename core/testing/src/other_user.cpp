#include <tolvkit/testing/other_user.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolvkit/platform/process_table.h>

namespace tolvkit::testing {

int runAsNobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int failedStep = 0;
    if (platform::switchUserForExec(kNobodyId, kNobodyId, nullptr, 0, &failedStep) != 0) ::_exit(255);
    ::_exit(body() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

int startAsNobody(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool rootEffective) {
  if (argv.empty()) return -1;
  // Built before fork: the child only switches ids and execs.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child != 0) return child < 0 ? -1 : child;
  if (rootEffective) {
    const gid_t group = kNobodyId;
    if (::setgroups(1, &group) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
        ::setresuid(kNobodyId, 0, 0) != 0) {
      ::_exit(127);
    }
  } else {
    int failedStep = 0;
    if (platform::switchUserForExec(kNobodyId, kNobodyId, nullptr, 0, &failedStep) != 0) ::_exit(127);
  }
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

}  // namespace tolvkit::testing

/*
 * Runs /usr/bin/env through SubProcess and parses its output, which shows the environment such a
 * child really receives.
 */
#include <tolvkit/testing/child_environment.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <tolvkit/process/sub_process.h>

namespace tolvkit::testing {

std::multimap<std::string, std::string> childEnvironment(bool keep, const std::map<std::string, std::string>& given) {
  process::SubProcess child({"/usr/bin/env"});
  child.keepEnv(keep);
  for (const auto& [name, value] : given) child.setEnv(name, value);
  const int out = child.pipe(false, true).second;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Reached only after the read loop ends, so a child with much output is not stuck on a full
  // pipe.
  const int status = child.close();
  std::multimap<std::string, std::string> entries;
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Splits at the first '=': "A=b=c" gives "A" and "b=c". Lines without '=' are dropped.
    if (eq != std::string::npos) entries.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

}  // namespace tolvkit::testing

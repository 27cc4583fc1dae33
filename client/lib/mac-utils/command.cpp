#include <korvi-daemon/mac-utils/command.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

Command Command::shell(std::string script, std::vector<std::string> args, std::string text) {
  Command c;
  c.shell_ = true;
  c.script_ = std::move(script);
  c.args_ = std::move(args);
  c.text_ = std::move(text);
  return c;
}

Command Command::program(std::vector<std::string> argv) {
  Command c;
  for (const std::string& a : argv) {
    if (!c.text_.empty()) c.text_ += ' ';
    c.text_ += a;
  }
  c.args_ = std::move(argv);
  return c;
}

Command Command::withEnv(std::string name, std::string value) const {
  Command c = *this;
  c.env_.emplace_back(std::move(name), std::move(value));
  return c;
}

std::string Command::resolveProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // As execvp: an entry the caller may not run is passed over, but named when nothing later runs, so that the
  // start fails as "permission denied" with its path instead of passing for a missing program.
  std::string denied;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (errno == EACCES && denied.empty()) denied = candidate;
    start = end + 1;
  }
  return denied.empty() ? name : denied;
}

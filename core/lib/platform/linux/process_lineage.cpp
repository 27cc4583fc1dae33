// Read from "/proc"; the parent-death signal is the kernel's (prctl).
#include <tolvkit/platform/process_lineage.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include <tolvkit/fs/same_file.h>

namespace tolvkit::platform {

namespace {

// The whole file, or absent when it cannot be opened or read.
std::optional<std::string> readProcFile(int pid, const char* leaf) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the command name, the state first; empty when unreadable.
std::vector<std::string_view> statFields(const std::string& stat) {
  std::vector<std::string_view> fields;
  // "pid (name) S ...": the name may hold ')' and blanks itself, the fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// Field `index` of stat(5), counted as the manual does (1: pid, 3: state).
std::optional<std::string> statField(int pid, size_t index) {
  const std::optional<std::string> stat = readProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  const std::vector<std::string_view> fields = statFields(*stat);
  if (index < 3 || index - 3 >= fields.size()) return std::nullopt;
  return std::string(fields[index - 3]);
}

}  // namespace

int endWithParentInChild(int signal, int parent) {
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal), 0, 0, 0) != 0) return errno;
  // The parent may have ended before the request: the child then belongs to another process already.
  // kill, not raise: a child sharing its caller's memory must not signal by the caller's thread.
  if (::getppid() != parent) ::kill(::getpid(), signal);
  return 0;
}

std::optional<unsigned long long> processStartTicks(int pid) {
  const std::optional<std::string> field = statField(pid, 22);
  if (!field) return std::nullopt;
  return std::strtoull(field->c_str(), nullptr, 10);
}

std::optional<char> processState(int pid) {
  const std::optional<std::string> field = statField(pid, 3);
  if (!field || field->empty()) return std::nullopt;
  return field->front();
}

std::optional<int> processSession(int pid) {
  const std::optional<std::string> field = statField(pid, 6);
  if (!field) return std::nullopt;
  return static_cast<int>(std::strtol(field->c_str(), nullptr, 10));
}

std::optional<std::string> processEnvValue(int pid, const std::string& name) {
  const std::optional<std::string> environ = readProcFile(pid, "environ");
  if (!environ) return std::nullopt;
  const std::string prefix = name + "=";
  for (size_t at = 0; at < environ->size();) {
    size_t end = environ->find('\0', at);
    if (end == std::string::npos) end = environ->size();
    if (environ->compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size()) {
      return environ->substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessUserIds> processUserIds(int pid) {
  const std::optional<std::string> status = readProcFile(pid, "status");
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    ProcessUserIds ids;
    if (!(fields >> ids.real >> ids.effective >> ids.saved)) return std::nullopt;
    return ids;
  }
  return std::nullopt;
}

bool inOwnPidNamespace(int pid) {
  // A namespace is its file's inode on the namespace file system.
  struct stat own {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/pid", &own) != 0) return false;
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &theirs) != 0) return false;
  return isSameFile(own, theirs);
}

}  // namespace tolvkit::platform

/*
 * Checks that a lock or similar guard lets one process in at a time. holdAtOnce forks the
 * contenders, releases them together and has each hold append an "in" and an "out" line with its
 * pid to a journal. heldOneAtATime then reads that journal and expects each "in" to be followed
 * directly by the "out" of the same pid.
 */
#include <tolvkit/testing/holders_at_once.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <tolvkit/testing/file_content.h>

namespace tolvkit::testing {

namespace {

bool note(int fd, const std::string& line) {
  // One write per line on an O_APPEND descriptor keeps lines of different processes from
  // overwriting each other.
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

std::vector<int> holdAtOnce(int count, const std::string& journal,
                            const std::function<int(const std::function<bool()>& hold)>& take) {
  int go[2];
  if (::pipe(go) != 0) throw std::runtime_error("cannot make the start pipe");
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child == 0) {
      ::close(go[1]);
      char byte;
      // read returns 0 only when no write end is open any more, which is why each child closes its
      // own copy first and the parent closes its copy after the last fork.
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // all start when the pipe closes
      const auto hold = [&journal] {
        const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        const std::string pid = std::to_string(::getpid());
        // The pause between the two lines gives another process time to write its "in" if the
        // guard lets it through.
        bool written = fd >= 0 && note(fd, "in " + pid + "\n");
        ::usleep(50000);
        written = written && note(fd, "out " + pid + "\n");
        if (fd >= 0) ::close(fd);
        return written;
      };
      int code = 1;
      try {
        code = take(hold);
      } catch (...) {}
      ::_exit(code);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<int> statuses;
  for (const pid_t child : children) {
    // These are raw wait statuses, to be taken apart with WIFEXITED and WEXITSTATUS; -1 stands for
    // a failed wait.
    int status = -1;
    if (::waitpid(child, &status, 0) != child) status = -1;
    statuses.push_back(status);
  }
  // Thrown only after the children that did start have been waited for, so none is left as a
  // zombie.
  if (static_cast<int>(children.size()) != count) throw std::runtime_error("cannot fork every holder");
  return statuses;
}

std::string heldOneAtATime(const std::string& journal, int& held) {
  held = 0;
  std::istringstream lines(readFile(journal));
  std::string in;
  std::string out;
  // With the lines "in 41", "out 41", "in 42", "in 43", the first pair sets `held` to 1 and the
  // second is reported as two held at once.
  while (std::getline(lines, in)) {
    if (!std::getline(lines, out)) return "no end after " + in;
    if (in.rfind("in ", 0) != 0) return "a hold began with " + in;
    if (out != "out " + in.substr(3)) return "two held at once: " + in + ", then " + out;
    ++held;
  }
  return "";
}

}  // namespace tolvkit::testing

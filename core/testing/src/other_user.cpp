/*
 * Runs functions, access checks and programs under another user id by forking a child that
 * switches ids first, so the caller keeps its own. runAsUser waits for one function and returns
 * its exit code; refusalToUser uses it to try a list of demands made beforehand, and NobodyLoop
 * uses it from a thread to repeat a step. NobodyHolder instead keeps a child alive with open files
 * and talks to it over two pipes, while startAsNobody leaves the caller a process id to wait for.
 */
#include <tolvkit/testing/other_user.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <tolvkit/platform/process_table.h>
#include <tolvkit/testing/leftover_sweep.h>

namespace tolvkit::testing {

// Gives -1 when the fork or the switch of ids fails or a signal ends the child. A body that
// returns 255 also reads as -1, that code being taken for the failed switch, and only the low
// eight bits survive, so 256 arrives as 0. What the body changes in memory stays in the child.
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

namespace {

struct Demand {
  std::string path;
  int mode = 0;  // access(2)'s
  const char* verb = "";
};

// Listed by the caller: the user's child only asks access(2), allocating nothing after the fork.
std::vector<Demand> demandsOf(const std::string& path, Reach reach) {
  namespace fs = std::filesystem;
  std::vector<Demand> demands;
  fs::path at;
  // For /a/b this demands passage through /, /a and /a/b in that order, so the first refusal names
  // the highest folder that blocks the way. A trailing slash yields an empty part, which is left
  // out.
  for (const fs::path& part : fs::absolute(path).lexically_normal()) {
    at /= part;
    if (!part.empty()) demands.push_back({at.string(), X_OK, "pass through"});
  }
  if (reach == Reach::kPassThrough) return demands;
  const auto demandOf = [&demands](const std::string& entry) {
    // Symbolic links are not followed and add no demand. A file of mode 0755 must be readable and
    // executable, one of mode 0644 only readable.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return;
    const bool runs = (st.st_mode & S_IXUSR) != 0;
    if (S_ISDIR(st.st_mode)) demands.push_back({entry, R_OK | X_OK, "open"});
    if (S_ISREG(st.st_mode)) demands.push_back({entry, R_OK | (runs ? X_OK : 0), runs ? "run" : "read"});
  };
  demandOf(path);
  std::error_code error;
  fs::recursive_directory_iterator it(path, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // Python's byte-code caches, written by whoever ran a tool first: one the user cannot read is compiled afresh
    // from its source, which the tree's demands cover.
    if (it->path().filename() == "__pycache__") {
      it.disable_recursion_pending();
      continue;
    }
    demandOf(it->path().string());
  }
  // A shortened list would leave entries unasked and could look like no refusal at all.
  if (error) throw std::runtime_error("cannot list " + path + ": " + error.message());
  return demands;
}

std::string refusalLine(unsigned uid, const Demand& demand) {
  struct stat st {};
  char found[64] = "gone";
  if (::lstat(demand.path.c_str(), &st) == 0) {
    std::snprintf(found, sizeof(found), "mode %04o, owner uid %u", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_uid));
  }
  return "uid " + std::to_string(uid) + " cannot " + demand.verb + " " + demand.path + " (" + found + ")";
}

}  // namespace

std::string refusalToUser(unsigned uid, unsigned gid, const std::string& path, Reach reach) {
  const std::vector<Demand> demands = demandsOf(path, reach);
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int refused = runAsUser(uid, gid, [&] {
    // The child's memory is its own, so the index of the first refusal goes through the pipe. Exit
    // code 1 means refused and sent, 2 refused but not sent.
    for (uint32_t i = 0; i < demands.size(); ++i) {
      if (::access(demands[i].path.c_str(), demands[i].mode) != 0) {
        return ::write(answer[1], &i, sizeof(i)) == sizeof(i) ? 1 : 2;
      }
    }
    return 0;
  });
  ::close(answer[1]);
  uint32_t index = 0;
  const bool named =
      refused == 1 && ::read(answer[0], &index, sizeof(index)) == sizeof(index) && index < demands.size();
  ::close(answer[0]);
  if (refused == 0) return "";
  if (!named) throw std::runtime_error("cannot ask as uid " + std::to_string(uid) + " what of " + path + " it reaches");
  return refusalLine(uid, demands[index]);
}

std::string folderEveryUserEnters() {
  const std::string base = testTempBase();
  if (::geteuid() != 0) return base;
  std::string refusals;
  for (const std::string& candidate : {base, std::string("/tmp")}) {
    const std::string refused = refusalToUser(kNobodyId, kNobodyId, candidate, Reach::kPassThrough);
    if (refused.empty()) return candidate;
    refusals += (refusals.empty() ? "" : "; ") + refused;
  }
  throw std::runtime_error("no folder every user enters for what other users run: " + refusals);
}

void makeSharedFolderOfNobody(const std::string& path) {
  // The umask can cut mkdir's mode but not chmod's, so the open mode is set last, and the folder
  // stays closed until nobody owns it. A path that already exists fails.
  if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), kNobodyId, kNobodyId) != 0 ||
      ::chmod(path.c_str(), 01777) != 0) {
    throw std::runtime_error("cannot make the shared folder " + path);
  }
}

namespace {

bool readAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  // A pipe may hand over fewer bytes than asked for, so the loop goes on for the rest; an end of
  // file before the last byte counts as failure.
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child's side: answers each index with the length and the bytes its descriptor reads.
[[noreturn]] void serveReads(const std::vector<int>& fds, int questions, int answers) {
  uint32_t index = 0;
  while (readAll(questions, &index, sizeof(index))) {
    char buffer[4096];
    // Reading from offset 0 makes each answer independent of earlier ones. It carries at most 4096
    // bytes, and an index out of range or a failed read is answered with length 0, just like an
    // empty file.
    ssize_t n = index < fds.size() ? ::pread(fds[index], buffer, sizeof(buffer), 0) : -1;
    if (n < 0) n = 0;
    const auto length = static_cast<uint32_t>(n);
    if (!writeAll(answers, &length, sizeof(length)) || !writeAll(answers, buffer, length)) break;
  }
  ::_exit(0);
}

}  // namespace

NobodyHolder::NobodyHolder(const std::vector<std::string>& files, const std::vector<std::string>& locks) {
  int down[2];
  int up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    int failedStep = 0;
    // The first answer is the index of the file that failed, or files.size() when all went well.
    auto fail = [&](uint32_t index) {
      writeAll(up[1], &index, sizeof(index));
      ::_exit(1);
    };
    if (platform::switchUserForExec(kNobodyId, kNobodyId, nullptr, 0, &failedStep) != 0) fail(UINT32_MAX);
    std::vector<int> fds;
    for (uint32_t i = 0; i < files.size(); ++i) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) fail(i);
      // A lock held elsewhere fails at once instead of stalling the constructor. The descriptor is
      // kept open, and the lock with it, for as long as the child lives.
      if (std::find(locks.begin(), locks.end(), files[i]) != locks.end() && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fail(i);
      }
      fds.push_back(fd);
    }
    const auto ready = static_cast<uint32_t>(files.size());
    if (!writeAll(up[1], &ready, sizeof(ready))) ::_exit(1);
    serveReads(fds, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  uint32_t ready = UINT32_MAX;
  // With three files, an answer of 3 is success and 1 names the second file. UINT32_MAX, also the
  // value left when no answer comes, is no index and puts the blame on the user.
  if (pid_ < 0 || !readAll(fromChild_, &ready, sizeof(ready)) || ready != files.size()) {
    const std::string what = ready < files.size() ? files[ready] : std::string("its user");
    // No destructor runs for a constructor that throws, so the child and the pipes are released
    // here.
    end();
    throw std::runtime_error("nobody could not open or lock " + what);
  }
}

NobodyHolder::~NobodyHolder() { end(); }

void NobodyHolder::end() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  toChild_ = fromChild_ = -1;
  // The wait after the kill leaves no zombie, and the reset to -1 below lets the destructor repeat
  // the call without effect.
  if (pid_ > 0) {
    int status = 0;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
  pid_ = -1;
}

std::string NobodyHolder::read(size_t index) {
  const auto question = static_cast<uint32_t>(index);
  uint32_t length = 0;
  if (!writeAll(toChild_, &question, sizeof(question)) || !readAll(fromChild_, &length, sizeof(length))) {
    throw std::runtime_error("the nobody holder does not answer");
  }
  std::string bytes(length, '\0');
  if (!readAll(fromChild_, bytes.data(), length)) throw std::runtime_error("the nobody holder does not answer");
  return bytes;
}

NobodyLoop::NobodyLoop(std::function<void()> step) {
  int fds[2];
  // Close-on-exec, so that no program another thread starts meanwhile holds the loop open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  stopWriter_ = fds[1];
  const int stopReader = fds[0];
  const int stopWriter = fds[1];
  // The thread gets its own copies of the descriptors, as stop() changes stopWriter_ while it
  // runs.
  thread_ = std::thread([this, stopReader, stopWriter, step = std::move(step)] {
    // The child has to close its inherited write end, or its own copy would hold back the hang-up
    // it waits for. Its step runs in a separate process, so changes to variables do not reach the
    // test.
    status_ = runAsNobody([&] {
      ::close(stopWriter);
      // The writer's close is the signal to stop: the read end then reports a hang-up.
      pollfd stopped{stopReader, POLLIN, 0};
      while (::poll(&stopped, 1, 0) == 0) step();
      return 0;
    });
    ::close(stopReader);
  });
}

NobodyLoop::~NobodyLoop() { stop(); }

int NobodyLoop::stop() {
  if (stopWriter_ >= 0) {
    ::close(stopWriter_);
    stopWriter_ = -1;
  }
  // Joining before the close would wait forever, as the close is what ends the child; after the
  // join status_ is final.
  if (thread_.joinable()) thread_.join();
  return status_;
}

// The first argument must be a path, since execve does not search PATH, and env is the program's
// whole environment. An empty argv or a failed fork gives -1; a failed switch or exec shows only
// later, as exit code 127.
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
    // Real ids of nobody with root as effective and saved user: the state of a set-user-ID root
    // program that nobody starts.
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

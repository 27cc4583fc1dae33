#include <korvi-daemon/daemon/working_space_lock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/own_file.h>
#include <tolvkit/os/private_lock.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace KorviDaemon {

namespace {

// Rounds in which the name was given to another file after it was judged, before take gives up.
constexpr int kJudgedRounds = 16;

std::function<void()>& judgedHook() {
  static std::function<void()> hook;
  return hook;
}

// The pid the holder of `path` wrote, or 0 when the file holds none yet.
long holderOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? pid : 0;
}

}  // namespace

std::unique_ptr<WorkingSpaceLock> WorkingSpaceLock::take(const std::string& workingSpace, std::string& problem) {
  const std::string path = workingSpace + "/" + kFileName;
  for (int round = 0; round < kJudgedRounds; ++round) {
    // A file of the daemon's own at the name, open to no other user: one who could open it could hold a lock and
    // keep every daemon from starting.
    const int made = tolvkit::openOwnFile(path, O_RDWR | O_CREAT, 0600);
    if (made < 0) {
      problem = "cannot open the working space's lock file '" + path + "': " + std::strerror(errno);
      return nullptr;
    }
    tolvkit::ScopedFd judged = tolvkit::ScopedFd::adopt(made, tolvkit::Path(path));
    if (judgedHook()) judgedHook()();
    std::unique_ptr<tolvkit::ScopedFlock> lock;
    try {
      // The descriptor judged is the one locked and written: whatever is put at the name meanwhile is never
      // followed. One an older release left open to others gets a new file, whoever holds the old one.
      lock = tolvkit::os::lockPrivately(tolvkit::Path(path), std::move(judged), LOCK_EX, std::chrono::milliseconds(0));
    } catch (const tolvkit::exception::Locked&) {
      problem = "another daemon (pid " + std::to_string(holderOf(path)) + ") serves the working space '" +
                workingSpace + "'; this one stops";
      return nullptr;
    } catch (const tolvkit::exception::Exception& e) {
      problem = "cannot lock the working space's lock file '" + path + "': " + e.what();
      return nullptr;
    }
    // The name leads elsewhere now: the file locked guards nothing, the name is judged again.
    if (!lock) continue;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock->getFd(), 0) != 0 ||
        ::pwrite(lock->getFd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      problem = "cannot write the daemon's pid into '" + path + "': " + std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<WorkingSpaceLock>(new WorkingSpaceLock(std::move(lock)));
  }
  problem = "the working space's lock file '" + path + "' was replaced " + std::to_string(kJudgedRounds) +
            " times while it was taken; another user can change the working space '" + workingSpace + "'";
  return nullptr;
}

WorkingSpaceLock::~WorkingSpaceLock() = default;

std::function<void()> WorkingSpaceLock::setJudgedHookForTesting(std::function<void()> hook) {
  std::function<void()> previous = std::move(judgedHook());
  judgedHook() = std::move(hook);
  return previous;
}

}  // namespace KorviDaemon

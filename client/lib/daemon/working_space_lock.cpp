#include <korvi-daemon/daemon/working_space_lock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/own_file.h>
#include <tolvkit/os/private_lock.h>
#include <tolvkit/platform/lock_holders.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace KorviDaemon {

namespace {

// Rounds in which the name was given to another file after it was judged, before take gives up.
constexpr int kJudgedRounds = 16;

std::function<void()>& judgedHook() {
  static std::function<void()> hook;
  return hook;
}

// The daemon that holds the lock of the file open as `file`, as the system reports it: only a file of the daemon's
// own, open to no one else, has a daemon for its holder (a stranger may hold one an older release left open). Absent
// when none holds it now or the system cannot tell.
std::optional<tolvkit::platform::LockHolder> daemonHolding(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
  return tolvkit::platform::flockHolder(file);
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
    // The same open file, to ask who holds it should the lock be refused: the name is not opened again.
    const int again = ::fcntl(judged.getFd(), F_DUPFD_CLOEXEC, 0);
    if (again < 0) {
      problem = "cannot open the working space's lock file '" + path + "': " + std::strerror(errno);
      return nullptr;
    }
    const tolvkit::ScopedFd asked = tolvkit::ScopedFd::adopt(again, tolvkit::Path(path));
    std::unique_ptr<tolvkit::ScopedFlock> lock;
    try {
      // The descriptor judged is the one locked and written: whatever is put at the name meanwhile is never
      // followed. One an older release left open to others gets a new file, whoever holds the old one.
      lock = tolvkit::os::lockPrivately(tolvkit::Path(path), std::move(judged), LOCK_EX, std::chrono::milliseconds(0));
    } catch (const tolvkit::exception::Locked&) {
      // Only a holder the system names is named: a pid in the file may be an earlier daemon's, and a daemon met
      // giving the file a new one has written none yet.
      const std::optional<tolvkit::platform::LockHolder> holder = daemonHolding(asked.getFd());
      problem = holder ? "another daemon (pid " + std::to_string(holder->pid) + ") serves the working space '" +
                             workingSpace + "'; this one stops"
                       : "another daemon takes the working space '" + workingSpace + "'; this one stops";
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

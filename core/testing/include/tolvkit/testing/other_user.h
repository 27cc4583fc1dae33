// Running a piece of a test as a real unprivileged user, for the cases where a hostile local
// user acts on what a privileged process shares, or where two plain users meet.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolvkit::testing {

// The unprivileged user's id, also its group id (nobody).
inline constexpr unsigned kNobodyId = 65534;
// A second plain user's id, also its group id, distinct from nobody's. No account need exist for
// it: the kernel takes any id.
inline constexpr unsigned kSecondUserId = 65533;

// Runs `body` in a forked child that first drops every user and group id (and the
// supplementary groups) to `uid` and `gid`, for good. Returns what `body` returned (0-254), or -1
// when the child could not be started, could not drop its ids, returned 255 or did not exit
// normally. Needs root (`uid` 0 keeps root); `body` must not throw. Blocks until the child ends:
// a test that serves the child meanwhile calls it from a thread of its own.
int runAsUser(unsigned uid, unsigned gid, const std::function<int()>& body);

// runAsUser as nobody.
int runAsNobody(const std::function<int()>& body);

// What a user must reach of a path.
enum class Reach {
  kPassThrough,  // every folder from "/" down to the path lets them pass
  kWholeTree,    // that, and below the path each folder opens and each file reads (and runs, where its owner's does)
};
// Asked as user `uid` (group `gid`, no supplementary groups) through runAsUser: "" when they reach `path` as `reach`
// says, else one line naming the first folder or file that refuses them, with its mode and owner. Links below `path`
// are neither followed nor asked about. Needs root; std::runtime_error when the user's process cannot be started.
std::string refusalToUser(unsigned uid, unsigned gid, const std::string& path, Reach reach);

// The folder below which a test places what other users' processes run or read: the temporary folders' base
// (TMPDIR) when every user passes through it, as nobody finds, else /tmp when they do there. Without root no other
// user runs a test's programs, and the base is TMPDIR as it is. std::runtime_error naming what refuses nobody in
// each of them otherwise.
std::string folderEveryUserEnters();

// Makes the new folder `path` a shared one as a log folder open to every user is (mode 01777), owned by
// kNobodyId, who must be able to reach it. The kernel's link protections (fs.protected_symlinks,
// fs.protected_regular) spare what a sticky folder's owner put there: in this folder a privileged process
// meets the names nobody plants as it would on a system without them, whatever they are set to. Throws
// std::runtime_error when the folder cannot be made so. Needs root.
void makeSharedFolderOfNobody(const std::string& path);
// A process of the unprivileged user that keeps descriptors open: what a hostile user still holds
// after a privileged process took the files away from others. The child drops every id to
// kNobodyId, opens each of `files` read-only, takes an exclusive flock (non-blocking) of each of
// them that `locks` names too, and waits for questions; the constructor returns once it is ready
// and raises std::runtime_error naming the file it could not open or lock. Needs root. The
// destructor ends and reaps the child. Not thread-safe.
class NobodyHolder {
 public:
  NobodyHolder(const std::vector<std::string>& files, const std::vector<std::string>& locks);
  ~NobodyHolder();
  NobodyHolder(const NobodyHolder&) = delete;
  NobodyHolder& operator=(const NobodyHolder&) = delete;

  int pid() const { return pid_; }
  // What the child's descriptor of files[index] reads from offset 0, at most 4096 bytes;
  // std::runtime_error when the child does not answer.
  std::string read(size_t index);

 private:
  void end();

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// A user racing for a name: runs `step` over and over as kNobodyId (runAsNobody) from construction
// until stop() or destruction. Steps that fail are the race's ordinary course, not errors.
class NobodyLoop {
 public:
  explicit NobodyLoop(std::function<void()> step);
  ~NobodyLoop();  // stop()
  NobodyLoop(const NobodyLoop&) = delete;
  NobodyLoop& operator=(const NobodyLoop&) = delete;

  // Ends the loop after its current step and waits for it: 0 when it ran as nobody, else as runAsNobody.
  int stop();

 private:
  int stopWriter_ = -1;
  int status_ = -1;
  std::thread thread_;
};

// Starts program `argv` (a full path) with exactly the environment `env` ("NAME=value" each) as a
// process of the unprivileged user: every id kNobodyId, or, with `rootEffective`, the real ids
// kNobodyId and the effective and saved user ids root, as when that user runs a set-user-id root
// program. Returns its pid (the caller's child, for the caller to reap) or -1. Needs root.
int startAsNobody(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool rootEffective);

}  // namespace tolvkit::testing

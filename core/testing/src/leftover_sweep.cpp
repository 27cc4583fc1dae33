#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/temp_dir.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/leftovers.h>

namespace tolvkit::testing {

namespace {

constexpr const char* kFolderPrefix = "korvi-test-";
constexpr const char* kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
// How long a killed process may take to go: a FUSE host lets its mount go only then.
constexpr std::chrono::seconds kProcessEndBound{10};

std::string base36(unsigned long long value) {
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return text;
}

std::optional<unsigned long long> fromBase36(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    const char* digit = std::strchr(kDigits, c);
    if (c == '\0' || digit == nullptr) return std::nullopt;
    value = value * 36 + static_cast<unsigned long long>(digit - kDigits);
  }
  return value;
}

bool gone(const FolderStarter& starter) {
  const std::optional<unsigned long long> ticks = platform::processStartTicks(starter.pid);
  return !ticks || *ticks != starter.startTicks;
}

// The mountinfo form of a path: blank, tab, newline and backslash as octal escapes.
std::string unescapeMountPath(const std::string& text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      path += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

bool below(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return path == folder || path.rfind(folder + "/", 0) == 0; });
}

}  // namespace

std::vector<std::string> mountsBelow(const std::vector<std::string>& folders) {
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    const std::string path = unescapeMountPath(mountPoint);
    if (below(path, folders)) mounts.push_back(path);
  }
  // Deepest first, so that a mount inside another goes before it.
  std::sort(mounts.begin(), mounts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

namespace {

bool running(int pid) {
  const std::optional<char> state = platform::processState(pid);
  return state && *state != 'Z';
}

// The program a process runs, "" when that cannot be told.
std::string executableOf(int pid) {
  try {
    return platform::systemProcessTable().executablePath(pid);
  } catch (const std::exception&) {
    return "";
  }
}

// A path as a shell command's argument.
std::string quoted(const std::string& path) {
  std::string text = "'";
  for (const char c : path) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// Unmounts what is mounted below `folders`, deepest first, lazily where busy. What stays mounted goes to
// `remaining` with the command that ends it.
void unmountBelow(const std::vector<std::string>& folders, SweptLeftovers& ended, std::vector<std::string>& remaining) {
  for (const std::string& mount : mountsBelow(folders)) {
    if (::umount2(mount.c_str(), UMOUNT_NOFOLLOW) == 0 ||
        (errno == EBUSY && ::umount2(mount.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)) {
      ended.mounts.push_back(mount);
    } else {
      remaining.push_back(mount + " is still mounted (" + std::strerror(errno) + "): umount -l " + quoted(mount));
    }
  }
}

// The file loop device `device` (its name below /sys/block) is backed by, "" when none.
std::string loopBacking(const std::string& device) {
  std::ifstream in(std::filesystem::path("/sys/block") / device / "loop" / "backing_file");
  std::string backing;
  if (!std::getline(in, backing)) return "";
  const std::string deleted = " (deleted)";
  if (backing.size() > deleted.size() &&
      backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0) {
    backing.resize(backing.size() - deleted.size());
  }
  return backing;
}

// A loop device bound to a file below the folders when the sweep began. Once a mount the file lies in is gone (a
// killed device host's FUSE folder, detached lazily while the loop device held its file) the kernel names the file
// from that mount's root, and asking the file itself fails where its FUSE host is dead.
struct BoundLoop {
  std::string device;  // its name below /sys/block
  std::string backing;
};

std::vector<BoundLoop> loopsBelow(const std::vector<std::string>& folders) {
  std::vector<BoundLoop> loops;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const std::string device = entry.path().filename().string();
    if (device.rfind("loop", 0) != 0) continue;
    const std::string backing = loopBacking(device);
    if (!backing.empty() && below(backing, folders)) loops.push_back({device, backing});
  }
  return loops;
}

// Whether `loop` still holds its file: by the same name, or by its name within one of the `unmounted` mounts.
bool stillBound(const BoundLoop& loop, const std::vector<std::string>& unmounted) {
  const std::string now = loopBacking(loop.device);
  if (now.empty()) return false;
  if (now == loop.backing) return true;
  return std::any_of(unmounted.begin(), unmounted.end(), [&](const std::string& mount) {
    return loop.backing.size() > mount.size() && loop.backing.compare(0, mount.size(), mount) == 0 &&
           loop.backing.compare(mount.size(), std::string::npos, now) == 0;
  });
}

// Detaches `loops` where each still holds its file, `unmounted` the mounts the sweep ended. The kernel clears a
// device still held open (by this sweep, or by another program probing every block device) when its last user lets
// go; that is waited for a while, so the next run never finds the image attached. What cannot be detached goes to
// `remaining` with the command that does it.
void detachLoops(const std::vector<BoundLoop>& loops, const std::vector<std::string>& unmounted, SweptLeftovers& ended,
                 std::vector<std::string>& remaining) {
  std::vector<BoundLoop> cleared;
  for (const BoundLoop& loop : loops) {
    if (!stillBound(loop, unmounted)) continue;
    const std::string node = "/dev/" + loop.device;
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::ioctl(fd, LOOP_CLR_FD, 0) == 0) {
      ended.loopDevices.push_back(node);
      cleared.push_back(loop);
    } else {
      remaining.push_back(node + " still holds " + loop.backing + " (" + std::strerror(errno) + "): losetup -d " +
                          node);
    }
    if (fd >= 0) ::close(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const BoundLoop& loop : cleared) {
    while (stillBound(loop, unmounted) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stillBound(loop, unmounted)) {
      remaining.push_back("/dev/" + loop.device + " still holds " + loop.backing + ": another process keeps it open");
    }
  }
}

// Unmounts what is mounted below `folders`, then detaches the loop devices bound to files below them, those in the
// unmounted file systems too.
void releaseBelow(const std::vector<std::string>& folders, SweptLeftovers& ended, std::vector<std::string>& remaining) {
  const std::vector<BoundLoop> loops = loopsBelow(folders);
  SweptLeftovers unmounted;
  unmountBelow(folders, unmounted, remaining);
  detachLoops(loops, unmounted.mounts, ended, remaining);
  ended.mounts.insert(ended.mounts.end(), unmounted.mounts.begin(), unmounted.mounts.end());
}

}  // namespace

std::string testStarterTag() {
  static const std::string tag = base36(static_cast<unsigned long long>(::getpid())) + "." +
                                 base36(platform::processStartTicks(::getpid()).value_or(0));
  return tag;
}

void markAsTestOwn(tolvkit::process::SubProcess& child) {
  const auto [name, value] = process::starterMarkOf(kTestLeftoverMark);
  child.setEnv(name, value);
}

std::optional<FolderStarter> folderStarterOf(const std::string& name) {
  if (name.rfind(kFolderPrefix, 0) != 0) return std::nullopt;
  const std::string rest = name.substr(std::strlen(kFolderPrefix));
  const size_t dot = rest.find('.');
  const size_t dash = rest.find('-');
  if (dot == std::string::npos || dash == std::string::npos || dot > dash) return std::nullopt;
  const std::optional<unsigned long long> pid = fromBase36(rest.substr(0, dot));
  const std::optional<unsigned long long> ticks = fromBase36(rest.substr(dot + 1, dash - dot - 1));
  if (!pid || !ticks || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return FolderStarter{static_cast<int>(*pid), *ticks};
}

SweptLeftovers sweepTestLeftovers(const std::string& tmp) {
  SweptLeftovers swept;
  try {
    for (const process::Leftover& process : process::endLeftovers(kTestLeftoverMark)) {
      swept.processes.push_back(process.pid);
    }

    std::vector<std::string> folders;
    std::error_code error;
    std::filesystem::directory_iterator it(tmp, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
      const std::optional<FolderStarter> starter = folderStarterOf(it->path().filename().string());
      if (!starter || !gone(*starter)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      folders.push_back(it->path().string());
    }
    if (folders.empty()) return swept;

    if (::geteuid() == 0) {
      std::vector<std::string> unused;
      releaseBelow(folders, swept, unused);
    }

    for (const std::string& folder : folders) {
      removeTestFolder(folder);
      if (!std::filesystem::exists(folder, error)) swept.folders.push_back(folder);
    }
  } catch (const std::exception&) {
    // A sweep that cannot finish leaves the rest for the next program's start.
  }
  return swept;
}

std::string testStarterRecord() { return process::starterMarkOf(kTestLeftoverMark).second; }

EndedRun endEarlierRun(const std::string& record, const std::vector<std::string>& folders,
                       const std::vector<unsigned>& accounts) {
  EndedRun run;
  try {
    std::istringstream fields(record);
    std::string mark;
    FolderStarter starter;
    if (fields >> mark >> starter.pid >> starter.startTicks && mark == kTestLeftoverMark && starter.pid > 0 &&
        gone(starter)) {
      // What the run started, and what those started under marks of their own (the daemon's device host), each
      // named by its pid and start time. A marked process that runs a program from below `folders`, which the caller
      // holds alone, is the run's whoever started it: a daemon that ended with the run, or one still ending (its
      // host's starter alive a moment longer) when the sweep looked.
      std::vector<std::pair<int, unsigned long long>> starters{{starter.pid, starter.startTicks}};
      std::vector<process::Leftover> killed;
      for (bool more = true; more;) {
        more = false;
        for (process::Leftover& process : process::allMarkedProcesses()) {
          const auto self = std::make_pair(process.pid, process.startTicks);
          const bool ours = std::find(starters.begin(), starters.end(),
                                      std::make_pair(process.starter, process.starterStartTicks)) != starters.end() ||
                            below(executableOf(process.pid), folders);
          // Another account's process only where root noted starting it so, or one of the accounts the run handed a
          // session to; never on its environment alone.
          const bool handedOver =
              process.account && std::find(accounts.begin(), accounts.end(), *process.account) != accounts.end();
          if (!ours || (process.foreign && !handedOver) || process.pid == ::getpid()) continue;
          if (std::find(starters.begin(), starters.end(), self) != starters.end()) continue;
          starters.push_back(self);
          more = true;
          if (!platform::signalProcessStartedAt(process.pid, process.startTicks, SIGKILL)) continue;
          killed.push_back(std::move(process));
        }
      }
      // A host that serves a mount lets go of it only once it is gone.
      const auto until = std::chrono::steady_clock::now() + kProcessEndBound;
      for (const process::Leftover& process : killed) {
        while (running(process.pid) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (running(process.pid)) {
          run.remaining.push_back("process " + std::to_string(process.pid) + " (" + process.command +
                                  ") still runs: kill -9 " + std::to_string(process.pid));
        } else {
          run.ended.processes.push_back(process.pid);
        }
      }
    }
    releaseBelow(folders, run.ended, run.remaining);
    const SweptLeftovers tests = sweepTestLeftovers(testTempBase());
    for (const int pid : tests.processes) run.ended.processes.push_back(pid);
    run.ended.mounts.insert(run.ended.mounts.end(), tests.mounts.begin(), tests.mounts.end());
    run.ended.loopDevices.insert(run.ended.loopDevices.end(), tests.loopDevices.begin(), tests.loopDevices.end());
    run.ended.folders = tests.folders;
  } catch (const std::exception& e) {
    run.remaining.push_back(std::string("the search for what the earlier run left stopped: ") + e.what());
  }
  return run;
}

std::string testTempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace tolvkit::testing

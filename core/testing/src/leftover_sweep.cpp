#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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

#include <tolvkit/platform/loop_device.h>
#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/leftovers.h>

namespace tolvkit::testing {

namespace {

constexpr const char* kFolderPrefix = "korvi-test-";
constexpr const char* kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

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

bool below(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return path == folder || path.rfind(folder + "/", 0) == 0; });
}

// The very process of that pid and start time still runs (a zombie has ended).
bool runningSince(int pid, unsigned long long startTicks) {
  const std::optional<unsigned long long> ticks = platform::processStartTicks(pid);
  if (!ticks || *ticks != startTicks) return false;
  const std::optional<char> state = platform::processState(pid);
  return state && *state != 'Z';
}

// A path as a shell command's argument.
std::string quoted(const std::string& path) {
  std::string text = "'";
  for (const char c : path) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// Unmounts `mount` (lazily where busy). `stays` says why it did not go, with the command that ends it; `heldBy` names
// the processes whose mount namespaces elsewhere keep what `same` matches alive past its unmount here.
struct Unmounted {
  std::string stays;
  std::string heldBy;
};
Unmounted unmount(const std::string& mount, const std::function<bool(const MountEntry&)>& same) {
  if (::umount2(mount.c_str(), UMOUNT_NOFOLLOW) != 0 &&
      !(errno == EBUSY && ::umount2(mount.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)) {
    return {mount + " is still mounted (" + std::strerror(errno) + "): umount -l " + quoted(mount), ""};
  }
  const std::string holders = describeHolders(mountHoldersElsewhere(same));
  return {"", holders.empty() ? "" : mount + " is unmounted here but " + holders};
}

// Unmounts what is mounted below `folders`, deepest first, lazily where busy. What stays mounted goes to
// `remaining` with the command that ends it.
void unmountBelow(const std::vector<std::string>& folders, SweptLeftovers& ended, std::vector<std::string>& remaining) {
  for (const std::string& mount : mountsBelow(folders)) {
    const Unmounted left = unmount(mount, [](const MountEntry&) { return false; });
    if (left.stays.empty()) {
      ended.mounts.push_back(mount);
    } else {
      remaining.push_back(left.stays);
    }
  }
}

// The loop devices bound to files below `folders` now, by their identity: once a mount the file lies in is gone
// (detached lazily while the loop device held its file) the kernel names the file otherwise, but its device and inode
// stay.
std::vector<platform::LoopBinding> loopsBelow(const std::vector<std::string>& folders) {
  std::vector<platform::LoopBinding> loops;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const std::string device = entry.path().filename().string();
    if (device.rfind("loop", 0) != 0 || device.find_first_not_of("0123456789", 4) != std::string::npos) continue;
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    if (!std::getline(in, backing) || !below(backing, folders)) continue;
    const std::optional<platform::LoopBinding> binding =
        platform::loopBindingOf(static_cast<unsigned>(std::stoul(device.substr(4))));
    if (binding) loops.push_back(*binding);
  }
  return loops;
}

// Detaches the loop device of `binding`, unmounting first what the caller has mounted from it; "" when it is free (or
// bound to another file by now), else why not, with what holds it.
std::string detachLoop(const platform::LoopBinding& binding, const std::string& backing, SweptLeftovers& ended,
                       std::chrono::milliseconds bound = SweepBounds().loopDetach) {
  const std::string node = platform::loopDeviceNode(binding.minor);
  const auto fromIt = [&](const MountEntry& mount) { return mount.source == node; };
  for (const MountEntry& mount : mountTable()) {
    if (fromIt(mount) && unmount(mount.point, [](const MountEntry&) { return false; }).stays.empty()) {
      ended.mounts.push_back(mount.point);
    }
  }
  const platform::LoopDetachResult result = platform::detachLoopDevice(binding, bound);
  if (result.outcome == platform::LoopDetached::kDetached) ended.loopDevices.push_back(node);
  if (result.outcome != platform::LoopDetached::kStillBound && result.outcome != platform::LoopDetached::kRefused) {
    return "";
  }
  std::string holders = describeHolders(mountHoldersElsewhere(fromIt));
  for (const MountEntry& mount : mountTable()) {
    if (fromIt(mount)) holders += (holders.empty() ? "" : "; ") + std::string("mounted at ") + mount.point;
  }
  return result.report + (backing.empty() ? "" : " (backing " + backing + ")") +
         (holders.empty() ? "" : ": " + holders);
}

// Unmounts what is mounted below `folders`, then detaches the loop devices bound to files below them, those in the
// unmounted file systems too.
void releaseBelow(const std::vector<std::string>& folders, SweptLeftovers& ended, std::vector<std::string>& remaining) {
  const std::vector<platform::LoopBinding> loops = loopsBelow(folders);
  unmountBelow(folders, ended, remaining);
  for (const platform::LoopBinding& loop : loops) {
    const std::string left = detachLoop(loop, "", ended);
    if (!left.empty()) remaining.push_back(left);
  }
}

std::function<void(const std::vector<FoundLeftover>&)>& afterKill() {
  static std::function<void(const std::vector<FoundLeftover>&)> hook;
  return hook;
}

process::RunRecord*& tempFolderRecord() {
  static process::RunRecord* record = nullptr;
  return record;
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

const char* nameOf(LeftoverRule rule) {
  switch (rule) {
    case LeftoverRule::kRecordedProcess: return "recorded-process";
    case LeftoverRule::kStartedByTheRun: return "started-by-the-run";
    case LeftoverRule::kConsoleSession: return "console-session";
    case LeftoverRule::kRecordedMount: return "recorded-mount";
    case LeftoverRule::kRecordedLoop: return "recorded-loop";
    case LeftoverRule::kRecordedFolder: return "recorded-folder";
  }
  return "?";
}

bool runLives(const process::RecordedRun& run) {
  return process::ofThisBoot(run) && runningSince(run.pid, run.startTicks);
}

namespace {

FoundLeftover leftoverOf(LeftoverRule rule, std::string what) {
  FoundLeftover found;
  found.rule = rule;
  found.what = std::move(what);
  return found;
}

FoundLeftover processLeftover(LeftoverRule rule, int pid, unsigned long long startTicks, const std::string& command) {
  FoundLeftover found = leftoverOf(
      rule, "process " + std::to_string(pid) + " started at " + std::to_string(startTicks) + " (" + command + ")");
  found.pid = pid;
  found.startTicks = startTicks;
  return found;
}

// The run's processes: those it recorded, then, from the run and those, what runs under their marks, each round
// adding the processes found as starters of the next (a daemon's host under the daemon's own mark).
void findProcesses(const process::RecordedRun& run, std::vector<FoundLeftover>& found) {
  // A pid and start time of another boot name whatever this boot gave them to.
  if (!process::ofThisBoot(run)) return;
  using Identity = std::pair<int, unsigned long long>;
  std::vector<Identity> starters{{run.pid, run.startTicks}};
  std::vector<Identity> seen;
  for (const process::RecordedProcess& process : run.processes) {
    starters.emplace_back(process.pid, process.startTicks);
    if (process.pid == ::getpid() || !runningSince(process.pid, process.startTicks)) continue;
    if (std::find(seen.begin(), seen.end(), starters.back()) != seen.end()) continue;
    seen.push_back(starters.back());
    found.push_back(processLeftover(LeftoverRule::kRecordedProcess, process.pid, process.startTicks,
                                    platform::systemProcessTable().commandName(process.pid).value_or(process.command)));
  }
  const auto known = [](const std::vector<Identity>& list, const Identity& identity) {
    return std::find(list.begin(), list.end(), identity) != list.end();
  };
  for (bool more = true; more;) {
    more = false;
    for (const process::Leftover& process : process::allMarkedProcesses()) {
      const Identity self{process.pid, process.startTicks};
      if (process.pid == ::getpid() || known(seen, self)) continue;
      if (!known(starters, {process.starter, process.starterStartTicks})) continue;
      // Another account's process only where root noted starting it so, or one of an account the run handed a
      // session to: never on its environment alone.
      const bool handedOver = process.account && std::find(run.accounts.begin(), run.accounts.end(),
                                                           *process.account) != run.accounts.end();
      if (process.foreign && !handedOver) continue;
      seen.push_back(self);
      starters.push_back(self);
      more = true;
      found.push_back(processLeftover(process.account && *process.account != ::geteuid()
                                          ? LeftoverRule::kConsoleSession
                                          : LeftoverRule::kStartedByTheRun,
                                      process.pid, process.startTicks, process.command));
    }
  }
}

void findMounts(const process::RecordedRun& run, std::vector<FoundLeftover>& found) {
  // A boot ends every mount: one at the point now is another's.
  if (!process::ofThisBoot(run)) return;
  const std::vector<MountEntry> table = mountTable();
  std::vector<process::RecordedMount> mounts = run.mounts;
  // Deepest first, so that a mount inside another goes before it.
  std::stable_sort(mounts.begin(), mounts.end(), [](const process::RecordedMount& a, const process::RecordedMount& b) {
    return a.point.size() > b.point.size();
  });
  std::vector<std::string> named;
  for (const process::RecordedMount& mount : mounts) {
    const bool there = std::any_of(table.begin(), table.end(), [&](const MountEntry& entry) {
      return entry.point == mount.point && entry.device() != mount.beneath;
    });
    if (!there || std::find(named.begin(), named.end(), mount.point) != named.end()) continue;
    named.push_back(mount.point);
    FoundLeftover leftover = leftoverOf(LeftoverRule::kRecordedMount, "mount " + mount.point);
    leftover.path = mount.point;
    found.push_back(leftover);
  }
}

platform::LoopBinding bindingOf(const process::RecordedLoop& loop) {
  platform::LoopBinding binding;
  binding.major = loop.major;
  binding.minor = loop.minor;
  binding.backingDevice = loop.backingDevice;
  binding.backingInode = loop.backingInode;
  binding.diskSeq = loop.diskSeq;
  return binding;
}

void findLoops(const process::RecordedRun& run, std::vector<FoundLeftover>& found) {
  // A boot ends every loop device, and its sequence numbers start again: a device bound now is another's.
  if (!process::ofThisBoot(run)) return;
  std::vector<unsigned> named;
  for (const process::RecordedLoop& loop : run.loops) {
    const std::optional<platform::LoopBinding> now = platform::loopBindingOf(loop.minor);
    if (!now || !platform::sameAttachment(bindingOf(loop), *now) ||
        std::find(named.begin(), named.end(), loop.minor) != named.end()) {
      continue;
    }
    named.push_back(loop.minor);
    FoundLeftover leftover = leftoverOf(LeftoverRule::kRecordedLoop,
                                        "loop device " + platform::loopDeviceNode(loop.minor) + " on " + loop.backing);
    leftover.loop = loop;
    found.push_back(leftover);
  }
}

void findFolders(const process::RecordedRun& run, std::vector<FoundLeftover>& found) {
  std::vector<std::string> named;
  for (const process::RecordedFolder& folder : run.folders) {
    struct stat info {};
    // Its maker's, or handed to an account the run gave a session to (a bus's runtime folder).
    const bool owned = ::lstat(folder.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                       (info.st_uid == folder.owner ||
                        std::find(run.accounts.begin(), run.accounts.end(), info.st_uid) != run.accounts.end());
    if (!owned || std::find(named.begin(), named.end(), folder.path) != named.end()) continue;
    named.push_back(folder.path);
    FoundLeftover leftover = leftoverOf(LeftoverRule::kRecordedFolder,
                                        "folder " + folder.path + " (uid " + std::to_string(info.st_uid) + ")");
    leftover.path = folder.path;
    leftover.owner = info.st_uid;
    found.push_back(leftover);
  }
}

void endProcesses(const std::vector<FoundLeftover>& found, EndedRun& run, std::chrono::milliseconds bound) {
  std::vector<FoundLeftover> killed;
  for (const FoundLeftover& process : found) {
    if (process.pid == 0) continue;
    if (platform::signalProcessStartedAt(process.pid, process.startTicks, SIGKILL)) killed.push_back(process);
  }
  if (afterKill()) afterKill()(killed);
  const auto until = std::chrono::steady_clock::now() + bound;
  for (const FoundLeftover& process : killed) {
    while (runningSince(process.pid, process.startTicks) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (runningSince(process.pid, process.startTicks)) {
      run.remaining.push_back(process.what + " still runs after SIGKILL: kill -9 " + std::to_string(process.pid));
      run.left.processes.push_back({process.pid, process.startTicks, ""});
    } else {
      run.ended.processes.push_back(process.pid);
    }
  }
}

}  // namespace

std::vector<FoundLeftover> leftoversOf(const process::RecordedRun& run) {
  std::vector<FoundLeftover> found;
  findProcesses(run, found);
  findMounts(run, found);
  findLoops(run, found);
  findFolders(run, found);
  return found;
}

EndedRun endRecordedRun(const process::RecordedRun& run, const SweepBounds& bounds) {
  EndedRun ended;
  if (runLives(run)) {
    ended.remaining.push_back("the run " + std::to_string(run.pid) + " still runs");
    ended.left = run;
    return ended;
  }
  ended.left.accounts = run.accounts;
  if (!process::ofThisBoot(run)) {
    ended.otherBoot = "the earlier run " + std::to_string(run.pid) +
                      (run.boot.empty() ? "'s record names no boot (an earlier build's): taken as another boot's, "
                                        : " was of another boot (" + run.boot + "): ") +
                      "only its folders were looked at, nothing else outlives a boot";
  }
  try {
    const std::vector<FoundLeftover> found = leftoversOf(run);
    endProcesses(found, ended, bounds.processEnd);
    for (const FoundLeftover& thing : found) {
      if (thing.rule == LeftoverRule::kRecordedMount) {
        const unsigned long long beneath =
            std::find_if(run.mounts.begin(), run.mounts.end(), [&](const process::RecordedMount& mount) {
              return mount.point == thing.path;
            })->beneath;
        const Unmounted left = unmount(thing.path, [&](const MountEntry& mount) { return mount.point == thing.path; });
        if (left.stays.empty()) {
          ended.ended.mounts.push_back(thing.path);
          if (!left.heldBy.empty()) ended.heldElsewhere.push_back(left.heldBy);
        } else {
          ended.remaining.push_back(left.stays);
          ended.left.mounts.push_back({thing.path, beneath});
        }
      }
    }
    for (const FoundLeftover& thing : found) {
      if (thing.rule != LeftoverRule::kRecordedLoop) continue;
      const std::string left = detachLoop(bindingOf(thing.loop), thing.loop.backing, ended.ended, bounds.loopDetach);
      if (!left.empty()) {
        ended.remaining.push_back(left);
        ended.left.loops.push_back(thing.loop);
      }
    }
    for (const FoundLeftover& thing : found) {
      if (thing.rule != LeftoverRule::kRecordedFolder) continue;
      // Another account's folder is emptied as that account, root never following what its owner may swap in
      // there; root then removes the folder itself, which fails for anything but an empty directory at the name.
      if (thing.owner == ::geteuid()) {
        removeTestFolder(thing.path);
      } else {
        const std::string path = thing.path;
        const struct passwd* account = ::getpwuid(thing.owner);
        runAsUser(thing.owner, account != nullptr ? account->pw_gid : thing.owner, [&path] {
          std::error_code error;
          for (const auto& entry : std::filesystem::directory_iterator(path, error)) removeTestFolder(entry.path());
          return 0;
        });
        ::rmdir(path.c_str());
      }
      struct stat info {};
      if (::lstat(thing.path.c_str(), &info) != 0) {
        ended.ended.folders.push_back(thing.path);
      } else {
        ended.remaining.push_back(thing.what + " could not be removed: rm -rf " + quoted(thing.path));
        ended.left.folders.push_back({thing.owner, thing.path});
      }
    }
  } catch (const std::exception& e) {
    // What a failed look or end missed is not known: the whole record goes on to the next run, which looks again
    // (what was ended meanwhile is found gone then).
    ended.remaining.push_back(std::string("the search for what the earlier run left stopped (its record is kept for "
                                          "the next run): ") +
                              e.what());
    ended.left = run;
  }
  return ended;
}

void setAfterKillForTesting(std::function<void(const std::vector<FoundLeftover>&)> hook) {
  afterKill() = std::move(hook);
}

void keepRunRecord(process::RunRecord* record) { tempFolderRecord() = record; }

process::RunRecord* keptRunRecord() { return tempFolderRecord(); }

void recordStartedInRun(int pid) {
  process::RunRecord* record = tempFolderRecord();
  if (record == nullptr || pid <= 0) return;
  try {
    record->addProcess(pid);
  } catch (...) {
    ::kill(pid, SIGKILL);
    throw;
  }
}

std::string testTempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace tolvkit::testing

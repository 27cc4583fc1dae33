#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/temp_dir.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <tolvkit/platform/process_lineage.h>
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
      for (const std::string& mount : mountsBelow(folders)) {
        if (::umount2(mount.c_str(), UMOUNT_NOFOLLOW) == 0 ||
            (errno == EBUSY && ::umount2(mount.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)) {
          swept.mounts.push_back(mount);
        }
      }
      for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string device = entry.path().filename().string();
        if (device.rfind("loop", 0) != 0) continue;
        std::ifstream in(entry.path() / "loop" / "backing_file");
        std::string backing;
        if (!std::getline(in, backing)) continue;
        const std::string deleted = " (deleted)";
        if (backing.size() > deleted.size() &&
            backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0) {
          backing.resize(backing.size() - deleted.size());
        }
        if (!below(backing, folders)) continue;
        const std::string node = "/dev/" + device;
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // A device still held is cleared when its last user lets go.
        if (::ioctl(fd, LOOP_CLR_FD, 0) == 0) swept.loopDevices.push_back(node);
        ::close(fd);
      }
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

std::string testTempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace tolvkit::testing

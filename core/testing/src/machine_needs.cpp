// korvi-build: own-unit (also compiled alone into the korvi-machine-needs program)
#include <tolvkit/testing/machine_needs.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tolvkit::testing {
namespace {

bool executable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return true;
  }
  return false;
}

// Opening for reading and writing proves more than the node's existence: this user's permission
// and a driver that answers. The descriptor is closed at once, and "" means usable.
std::string openable(const char* device) {
  const int fd = ::open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open ") + device + ": " + std::strerror(errno);
  ::close(fd);
  return "";
}

std::string rootMissing() {
  return ::geteuid() == 0 ? "" : "not running as root (uid " + std::to_string(::geteuid()) + ")";
}

std::string btrfsMissing() {
  if (!executable({"/usr/sbin/mkfs.btrfs", "/sbin/mkfs.btrfs", "/usr/bin/mkfs.btrfs"})) {
    return "mkfs.btrfs is not installed (btrfs-progs)";
  }
  std::ifstream filesystems("/proc/filesystems");
  const std::string known((std::istreambuf_iterator<char>(filesystems)), std::istreambuf_iterator<char>());
  // A line here is "nodev", a tab and the name, or just the tab and the name. Matching the tab and
  // the newline too keeps a longer name that contains btrfs from counting.
  if (known.find("\tbtrfs\n") != std::string::npos) return "";
  // Not yet loaded: a module the kernel loads on the first mount counts.
  if (::access("/sys/module/btrfs", F_OK) == 0) return "";
  return "the kernel lists no btrfs in /proc/filesystems";
}

std::string netNamespacesMissing() {
  if (!executable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}))
    return "the ip tool is not installed (iproute2)";
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  // Tried in a child because unshare moves its caller: done here, it would cut this process off
  // from its network. _exit keeps the child from running the exit handlers and flushing the stdio
  // buffers it inherited.
  if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the kernel refuses a new network namespace here";
}

// Looks afresh on each call; missing() is what remembers the answer. "" means the need is met,
// other text says why not.
std::string look(Need need) {
  switch (need) {
    case Need::kRoot: return rootMissing();
    case Need::kFuse: return openable("/dev/fuse");
    case Need::kLoopDevices: return openable("/dev/loop-control");
    case Need::kBtrfs: return btrfsMissing();
    case Need::kNatsServer:
      return executable({"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
                 ? ""
                 : "nats-server is not installed";
    case Need::kXvfb: return executable({"/usr/bin/Xvfb"}) ? "" : "Xvfb is not installed (xvfb)";
    case Need::kAtSpi:
      if (!executable({"/usr/libexec/at-spi-bus-launcher"}))
        return "at-spi-bus-launcher is not installed (at-spi2-core)";
      return executable({"/usr/bin/dbus-daemon"}) ? "" : "dbus-daemon is not installed (dbus-daemon)";
    case Need::kNetNamespaces: return netNamespacesMissing();
  }
  return "an unknown need";
}

// Sizes the arrays that missing() indexes by enumerator value, so kEveryNeed must list each Need
// and the values must run from 0 without gaps.
constexpr size_t kNeeds = std::size(kEveryNeed);

}  // namespace

const char* nameOf(Need need) {
  switch (need) {
    case Need::kRoot: return "root";
    case Need::kFuse: return "fuse";
    case Need::kLoopDevices: return "loop-devices";
    case Need::kBtrfs: return "btrfs";
    case Need::kNatsServer: return "nats-server";
    case Need::kXvfb: return "xvfb";
    case Need::kAtSpi: return "at-spi";
    case Need::kNetNamespaces: return "net-namespaces";
  }
  return "unknown";
}

// Each need is looked at once per process, even with several threads asking, so a tool installed
// or a device opened up later goes unnoticed. Should look() throw, the flag stays unset and the
// next call tries again.
std::string missing(Need need) {
  static std::array<std::once_flag, kNeeds> looked;
  static std::array<std::string, kNeeds> found;
  const auto at = static_cast<size_t>(need);
  std::call_once(looked[at], [&] { found[at] = look(need); });
  return found[at];
}

// For "root" and "not running as root (uid 1000)" this gives "needs root: not running as root (uid
// 1000)".
std::string skipText(std::string_view need, std::string_view why) {
  std::string text = "needs ";
  text.append(need).append(": ").append(why);
  return text;
}

// Stops at the first unmet need in the caller's order, so later ones are neither looked at nor
// named. An empty list gives "".
std::string unmetNeeds(std::initializer_list<Need> needs) {
  for (Need need : needs) {
    std::string why = missing(need);
    if (!why.empty()) return skipText(nameOf(need), why);
  }
  return "";
}

}  // namespace tolvkit::testing

#include <korvi-daemon/platform/machine_facts.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>

namespace Platform {

namespace {

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return tolvkit::fmt::ltrim(tolvkit::fmt::rtrim(line, " \t\r\n"), " \t\r\n");
}

// The value of `key` in os-release, its quotes taken off; "" when absent.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device numbers and source of the file system mounted at "/" (the last mount there wins, as it
// hides the others); false when /proc names none.
bool rootMount(dev_t& device, std::string& source) {
  std::ifstream in("/proc/self/mountinfo");
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountPoint;
    if (!(fields >> id >> parent >> numbers >> root >> mountPoint) || mountPoint != "/") continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    tail >> type >> source;
    device = makedev(major, minor);
    found = true;
  }
  return found;
}

// A btrfs subvolume or a device-mapper name may give "/" other device numbers than its block
// device's node: the mount's source is matched too.
std::string rootVolumeUuid() {
  dev_t device = 0;
  std::string source;
  if (!rootMount(device, source)) return "";
  std::error_code error;
  const std::filesystem::path sourceNode =
      source.rfind("/dev/", 0) == 0 ? std::filesystem::canonical(source, error) : std::filesystem::path();
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-uuid", error)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    std::error_code ignored;
    if (st.st_rdev == device ||
        (!sourceNode.empty() && std::filesystem::canonical(entry.path(), ignored) == sourceNode)) {
      return entry.path().filename().string();
    }
  }
  return "";
}

}  // namespace

std::optional<MachineFacts> readMachineFacts() {
  std::string release = readAll("/etc/os-release");
  if (release.empty()) release = readAll("/usr/lib/os-release");
  const std::string version = osReleaseValue(release, "VERSION_ID");
  if (version.empty()) {
    TOLV_LOG_ERROR("cannot read the system version from os-release");
    return std::nullopt;
  }
  std::string serial = firstLine("/sys/class/dmi/id/product_serial");
  if (serial.empty()) serial = firstLine("/etc/machine-id");
  struct utsname names {};
  const bool arm = ::uname(&names) == 0 && (std::string(names.machine).rfind("aarch64", 0) == 0 ||
                                            std::string(names.machine).rfind("arm", 0) == 0);
  return MachineFacts{std::move(serial), version, osReleaseValue(release, "NAME"), arm, rootVolumeUuid()};
}

}  // namespace Platform

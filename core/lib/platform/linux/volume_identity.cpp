#include "linux_volume_identity.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/scoped_resource/scoped_dir.h>

namespace tolvkit::platform {

namespace ex = exception;

namespace {

const char BLANKS[] = " \t\f\v\n\r";

std::string devText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// "<major>:<minor>" of a block device by its kernel name, "" when unknown.
std::string blockDevNumber(const DiskUUIDSources& sources, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "";
  std::ifstream in(tolvkit::Path(sources.sysClassBlock).join(name).join("dev").posix_str());
  std::string line;
  if (!std::getline(in, line)) return "";
  return tolvkit::fmt::rtrim(tolvkit::fmt::ltrim(line, BLANKS), BLANKS);
}

// The kernel name of a device path: the link target's base name (/dev/mapper/x -> dm-0).
std::string kernelName(const std::string& devicePath) {
  char resolved[PATH_MAX];
  const std::string real = ::realpath(devicePath.c_str(), resolved) != nullptr ? resolved : devicePath;
  return tolvkit::Path(real).basename().posix_str();
}

// The source device of the mount whose device number is `dev` (btrfs and other file
// systems report an anonymous device number; the mount table names the real one).
std::string mountSourceNumber(const DiskUUIDSources& sources, const std::string& dev) {
  std::ifstream in(sources.mountInfo.posix_str());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, number;
    fields >> id >> parent >> number;
    if (number != dev) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fsType, source;
    tail >> fsType >> source;
    if (source.rfind("/dev/", 0) != 0) return "";
    return blockDevNumber(sources, kernelName(source));
  }
  return "";
}

std::string uuidByLink(const DiskUUIDSources& sources, const std::set<std::string>& numbers) {
  if (::access(sources.byUuidDir.posix_str().c_str(), F_OK) != 0) return "";
  tolvkit::ScopedDir dir(sources.byUuidDir);
  for (const char* entry; (entry = dir.read()) != nullptr;) {
    const std::string link = tolvkit::Path(sources.byUuidDir).join(entry).posix_str();
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (numbers.count(blockDevNumber(sources, tolvkit::Path(std::string(target)).basename().posix_str())) != 0)
      return entry;
  }
  return "";
}

}  // namespace

VolumeIdentity& systemVolumeIdentity() {
  static LinuxVolumeIdentity identity;
  return identity;
}

std::string LinuxVolumeIdentity::volumeUUID(const Path& path) {
  const DiskUUIDSources& sources = sources_;
  const std::string text = path.posix_str();
  struct statfs fs {};
  if (::statfs(text.c_str(), &fs) != 0) TOLV_THROW_ERRNO(errno, "failed to statfs [%s]", text.c_str());
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) TOLV_THROW_ERRNO(errno, "failed to stat [%s]", text.c_str());

  std::set<std::string> numbers{devText(st.st_dev)};
  const std::string source = mountSourceNumber(sources, devText(st.st_dev));
  if (!source.empty()) numbers.insert(source);
  const std::string uuid = uuidByLink(sources, numbers);
  if (!uuid.empty()) return uuid;

  // No udev link (containers, minimal systems): the kernel's file system id, which
  // ext2/3/4 and btrfs derive from their UUID.
  const auto* fsid = reinterpret_cast<const unsigned*>(&fs.f_fsid);
  if (fsid[0] == 0 && fsid[1] == 0) {
    const std::string tried = sources.byUuidDir.posix_str() + " statfs " + text;
    TOLV_THROW(ex::Exception, "not found UUID by cmds [%s]", tried.c_str());
  }
  return tolvkit::fmt::sprintf("fsid-%08x-%08x", fsid[0], fsid[1]);
}

}  // namespace tolvkit::platform

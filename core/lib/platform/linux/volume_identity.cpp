#include "linux_volume_identity.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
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

std::string uuidText(const uint8_t* bytes) {
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += tolvkit::fmt::sprintf("%02x", bytes[i]);
  }
  return text;
}

uint32_t bigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// btrfs's statfs id is its file system's fsid folded to 64 bits, XORed with the subvolume's root id. The kernel
// gives a file system whose fsid a mounted one already uses (an image copy of a mounted disk; a killed run's mount
// still ending) a random fsid for as long as it stays mounted, and statfs reports that one. The id the volume has
// everywhere else comes from the on-disk fsid, which the kernel keeps as the metadata uuid; nullopt when the mount's
// fsid is its own.
std::optional<std::pair<uint32_t, uint32_t>> btrfsOwnFsid(const std::string& path, const DiskUUIDSources& sources) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  btrfs_ioctl_fs_info_args info{};
  info.flags = BTRFS_FS_INFO_FLAG_METADATA_UUID;
  btrfs_ioctl_ino_lookup_args lookup{};
  lookup.treeid = 0;  // the subvolume holding `path`
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  const bool known = ::ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0 && ::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) == 0;
  ::close(fd);
  if (!known || (info.flags & BTRFS_FS_INFO_FLAG_METADATA_UUID) == 0) return std::nullopt;
  std::ifstream temporary(tolvkit::Path(sources.sysFsBtrfs).join(uuidText(info.fsid)).join("temp_fsid").posix_str());
  std::string flag;
  if (!std::getline(temporary, flag) || flag != "1") return std::nullopt;
  const uint8_t* own = info.metadata_uuid;
  return std::make_pair(bigEndian32(own) ^ bigEndian32(own + 8) ^ static_cast<uint32_t>(lookup.treeid >> 32),
                        bigEndian32(own + 4) ^ bigEndian32(own + 12) ^ static_cast<uint32_t>(lookup.treeid));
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
  if (static_cast<uint32_t>(fs.f_type) == BTRFS_SUPER_MAGIC) {
    if (const auto own = btrfsOwnFsid(text, sources))
      return tolvkit::fmt::sprintf("fsid-%08x-%08x", own->first, own->second);
  }
  if (fsid[0] == 0 && fsid[1] == 0) {
    const std::string tried = sources.byUuidDir.posix_str() + " statfs " + text;
    TOLV_THROW(ex::Exception, "not found UUID by cmds [%s]", tried.c_str());
  }
  return tolvkit::fmt::sprintf("fsid-%08x-%08x", fsid[0], fsid[1]);
}

}  // namespace tolvkit::platform

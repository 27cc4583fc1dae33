// The APFS snapshot calls over the volumes of the macOS stand-in world (KORVI_MACOS_WORLD):
// a descriptor's path, less the platform root, is the mount point of a world volume; its
// snapshots are the volume's "snapshots" entries, and a snapshot with real bytes behind it
// ("backing", a read-only btrfs snapshot) is created, renamed or deleted along with its entry.
// The world's "faults" entries with a "call" ("open", "create"), a "volume" (identifier, UUID
// or mount point) and an "errno" make that call fail as a full or unreadable volume would; a
// full btrfs does not refuse a snapshot reliably. The world file is changed under the lock
// the stand-in programs take and replaced atomically.
#include <korvi-daemon/platform/apfs_snapshots.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <json/value.h>

#include <tolvkit/process/sub_process.h>

#include <korvi-daemon/platform/system_paths.h>

#include "owned_fd.h"
#include "standin_world.h"

namespace Platform {
namespace {

// The world path a descriptor's folder stands for ("/" for the platform root itself).
bool mountPathOf(int dirfd, std::string& path) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof(link) - 1);
  if (n < 0) return false;
  path.assign(link, static_cast<size_t>(n));
  const std::string root = platformRoot();
  if (!root.empty()) {
    if (path == root) {
      path = "/";
    } else if (path.compare(0, root.size() + 1, root + "/") == 0) {
      path.erase(0, root.size());
    } else {
      return false;
    }
  }
  return true;
}

int withWorld(const std::function<int(Json::Value&, bool& changed)>& change) {
  return detail::withStandinWorld(change);
}

// The world volume mounted at `mountPath`, or null.
Json::Value* volumeAt(Json::Value& world, const std::string& mountPath) {
  for (Json::Value& container : world["containers"]) {
    for (Json::Value& volume : container["volumes"]) {
      const std::string at = volume.get("mount_point", "").asString();
      if (!at.empty() && at == mountPath) return &volume;
    }
  }
  return nullptr;
}

// Runs `change` on the snapshots of the volume open at `dirfd`.
int withSnapshots(int dirfd, const std::function<int(Json::Value& snapshots, bool& changed)>& change) {
  std::string mountPath;
  if (!mountPathOf(dirfd, mountPath)) {
    errno = EINVAL;
    return -1;
  }
  return withWorld([&](Json::Value& world, bool& changed) {
    Json::Value* volume = volumeAt(world, mountPath);
    if (volume == nullptr) {
      errno = EINVAL;  // not a volume of this world
      return -1;
    }
    if (!(*volume)["snapshots"].isArray()) (*volume)["snapshots"] = Json::arrayValue;
    return change((*volume)["snapshots"], changed);
  });
}

// The world volume and its container that `dirfd` is the mount point of.
int withVolume(
    int dirfd,
    const std::function<int(Json::Value& world, Json::Value& container, Json::Value& volume, bool& changed)>& change) {
  std::string mountPath;
  if (!mountPathOf(dirfd, mountPath)) {
    errno = EINVAL;
    return -1;
  }
  return withWorld([&](Json::Value& world, bool& changed) {
    for (Json::Value& container : world["containers"]) {
      for (Json::Value& volume : container["volumes"]) {
        const std::string at = volume.get("mount_point", "").asString();
        if (!at.empty() && at == mountPath) return change(world, container, volume, changed);
      }
    }
    errno = EINVAL;  // not a volume of this world
    return -1;
  });
}

// Plays the first scripted fault of `call` on `volume`: true with errno set when one matched
// (used up once when it counts its runs).
bool takeCallFault(Json::Value& world, const std::string& call, const Json::Value& volume, bool& changed) {
  return detail::takeStandinCallFault(
      world, call,
      [&](const Json::Value& fault) {
        const std::string target = fault.get("volume", "").asString();
        return target == volume.get("identifier", "").asString() || target == volume.get("uuid", "").asString() ||
               target == volume.get("mount_point", "").asString();
      },
      changed);
}

std::string newUuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A read-only btrfs snapshot of `source` at `path`, through the btrfs tool.
bool snapshotBacking(const std::string& source, const std::string& path) {
  try {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    tolvkit::process::SubProcess btrfs({"/bin/btrfs", "subvolume", "snapshot", "-r", source, path});
    btrfs.setStdOutput(tolvkit::Path("/dev/null"), 0644);
    const int status = btrfs.call();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

int indexOf(const Json::Value& snapshots, const std::string& name) {
  for (Json::ArrayIndex i = 0; i < snapshots.size(); ++i) {
    if (snapshots[i]["name"].asString() == name) return static_cast<int>(i);
  }
  return -1;
}

// A read-only btrfs snapshot goes only through the btrfs tool.
bool deleteBacking(const std::string& path) {
  try {
    tolvkit::process::SubProcess btrfs({"/bin/btrfs", "subvolume", "delete", path});
    btrfs.setStdOutput(tolvkit::Path("/dev/null"), 0644);
    const int status = btrfs.call();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::exception&) {
    return false;  // no btrfs tool: the snapshot stays, and so does its entry
  }
}

void putU32(char* at, uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

class StandinApfsSnapshots final : public ApfsSnapshots {
 public:
  int openMountPath(const std::string& mountPath) const override {
    bool refused = false;
    int refusal = 0;
    if (!detail::standinWorldDir().empty()) {
      withWorld([&](Json::Value& world, bool& changed) {
        Json::Value* volume = volumeAt(world, mountPath);
        if (volume != nullptr && takeCallFault(world, "open", *volume, changed)) {
          refused = true;
          refusal = errno;
        }
        return 0;
      });
    }
    if (refused) {
      errno = refusal;
      return -1;
    }
    return ::open(systemPath(mountPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  int create(int dirfd, const std::string& name) const override {
    return withVolume(dirfd, [&](Json::Value& world, Json::Value& container, Json::Value& volume, bool& changed) {
      if (takeCallFault(world, "create", volume, changed)) return -1;
      if (!volume["snapshots"].isArray()) volume["snapshots"] = Json::arrayValue;
      if (indexOf(volume["snapshots"], name) >= 0) {
        errno = EEXIST;
        return -1;
      }
      Json::Value snapshot(Json::objectValue);
      snapshot["name"] = name;
      snapshot["uuid"] = newUuid();
      snapshot["xid"] = 0;
      const std::string source = volume.get("backing", "").asString();
      const Json::Value backing = container.get("backing", Json::Value(Json::objectValue));
      const std::string top = backing.isObject() ? backing.get("top", "").asString() : "";
      if (!source.empty() && !top.empty()) {
        const std::string path = top + "/.snapshots/" + volume.get("identifier", "").asString() + "/" + name;
        if (!snapshotBacking(source, path)) {
          errno = EIO;
          return -1;
        }
        snapshot["backing"] = path;
      }
      volume["snapshots"].append(snapshot);
      changed = true;
      return 0;
    });
  }

  int rename(int dirfd, const std::string& oldName, const std::string& newName) const override {
    return withSnapshots(dirfd, [&](Json::Value& snapshots, bool& changed) {
      const int at = indexOf(snapshots, oldName);
      if (at < 0) {
        errno = ENOENT;
        return -1;
      }
      if (indexOf(snapshots, newName) >= 0) {
        errno = EEXIST;
        return -1;
      }
      Json::Value& snapshot = snapshots[static_cast<Json::ArrayIndex>(at)];
      const std::string backing = snapshot.get("backing", "").asString();
      if (!backing.empty()) {
        const std::string renamed = backing.substr(0, backing.rfind('/') + 1) + newName;
        if (::rename(backing.c_str(), renamed.c_str()) != 0) return -1;
        snapshot["backing"] = renamed;
      }
      snapshot["name"] = newName;
      changed = true;
      return 0;
    });
  }

  int remove(int dirfd, const std::string& name) const override {
    return withSnapshots(dirfd, [&](Json::Value& snapshots, bool& changed) {
      const int at = indexOf(snapshots, name);
      if (at < 0) {
        errno = ENOENT;
        return -1;
      }
      const std::string backing = snapshots[static_cast<Json::ArrayIndex>(at)].get("backing", "").asString();
      if (!backing.empty() && !deleteBacking(backing)) {
        errno = EIO;
        return -1;
      }
      Json::Value removed;
      snapshots.removeIndex(static_cast<Json::ArrayIndex>(at), &removed);
      changed = true;
      return 0;
    });
  }

  int list(int dirfd, char* buffer, size_t size) const override {
    // The descriptor's offset counts the names handed out so far.
    const off_t next = ::lseek(dirfd, 0, SEEK_CUR);
    if (next < 0) return -1;
    std::vector<std::string> names;
    const int listed = withSnapshots(dirfd, [&](Json::Value& snapshots, bool&) {
      for (const Json::Value& s : snapshots) names.push_back(s["name"].asString());
      return 0;
    });
    if (listed != 0) return -1;
    constexpr size_t kHead = 6 * sizeof(uint32_t);  // length and the five returned-attribute words
    constexpr size_t kReference = 2 * sizeof(uint32_t);
    size_t used = 0;
    int count = 0;
    size_t index = static_cast<size_t>(next);
    for (; index < names.size(); ++index) {
      const size_t length = (kHead + kReference + names[index].size() + 1 + 7) & ~size_t{7};
      if (used + length > size) break;
      char* entry = buffer + used;
      std::memset(entry, 0, length);
      putU32(entry, static_cast<uint32_t>(length));
      putU32(entry + sizeof(uint32_t), 0x80000001U);  // ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME
      const int32_t offset = static_cast<int32_t>(kReference);
      std::memcpy(entry + kHead, &offset, sizeof(offset));
      putU32(entry + kHead + sizeof(int32_t), static_cast<uint32_t>(names[index].size() + 1));
      std::memcpy(entry + kHead + kReference, names[index].c_str(), names[index].size() + 1);
      used += length;
      ++count;
    }
    if (count == 0 && index < names.size()) {
      errno = ERANGE;  // one name does not fit the buffer
      return -1;
    }
    if (::lseek(dirfd, static_cast<off_t>(index), SEEK_SET) < 0) return -1;
    return count;
  }

  int lookupBlessed(const std::string& mountPath, unsigned char* record) const override {
    std::string path = mountPath;
    {
      OwnedFd dir(::open(systemPath(mountPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0 || !mountPathOf(dir.get(), path)) return -1;
    }
    return withWorld([&](Json::Value& world, bool&) {
      const Json::Value* volume = volumeAt(world, path);
      if (volume == nullptr) {
        errno = EINVAL;
        return -1;
      }
      for (const Json::Value& s : (*volume)["snapshots"]) {
        if (!s["blessed"].asBool()) continue;
        const uint64_t xid = s["xid"].asUInt64() != 0 ? s["xid"].asUInt64() : 1;
        std::memcpy(record + kLookupValueOffset, &xid, sizeof(xid));
        const std::string name = s["name"].asString().substr(0, kLookupRecordSize - kLookupNameOffset - 1);
        std::memcpy(record + kLookupNameOffset, name.c_str(), name.size() + 1);
        break;
      }
      return 0;
    });
  }
};

}  // namespace

const ApfsSnapshots& systemApfsSnapshots() {
  static const StandinApfsSnapshots snapshots;
  return snapshots;
}

}  // namespace Platform

// Test helper: a stand-in Mac whose root container (disk3) has real bytes, as a backup run over it needs: the basic
// world's volume group (System "Macintosh HD" disk3s1 and Data disk3s5, one UUID), its Preboot and VM volumes and
// the caller's own stand-alone volumes; each a btrfs subvolume of one loop device over a sparse file of the world's.
// Volumes added later (the daemon's cache volume, made by its own set-up) become subvolumes of their own too. Files
// are written into a volume's live subvolume; what the volume's snapshots hold is read from theirs.
//
// Construction needs root and loop devices (tolvkit::testing::MacosStandin::realBytesUnavailable() tells a test why
// not before it makes one); the world's own failures raise std::runtime_error. The world (and every mount of it) is
// the MacosStandin's: the caller keeps it alive longer than this object. One thread; not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/testing/world_volume.h>

namespace korvi::testing {

// Bytes that neither repeat nor compress (a xorshift sequence of `seed`): what a backup stores of them is their size.
inline std::string unrepeatedBytes(size_t length, uint64_t seed) {
  std::string bytes(length, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (char& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

class BackedWorld {
 public:
  // The group's members as the basic world names them.
  static constexpr const char* kSystem = "disk3s1";
  static constexpr const char* kData = "disk3s5";

  // Adds `volumes` (their `files` are ignored: write them with writeFile once the bytes are there), then gives the
  // container `sizeMiB` of real bytes. On a world an earlier run kept (MacosStandin::resumed()), the volumes it
  // holds already are not added again and the kept bytes are attached again, their files as that run left them.
  BackedWorld(tolvkit::testing::MacosStandin& mac, const std::vector<WorldVolume>& volumes, unsigned sizeMiB)
      : mac_(mac) {
    for (WorldVolume volume : volumes) {
      if (mac_.resumed() && holds(volume.identifier)) continue;
      volume.files.clear();
      addWorldVolume(mac_, volume);
    }
    mac_.backContainer("disk3", sizeMiB);
    for (const char* system : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      std::filesystem::create_directories(mac_.root() + system);
    }
  }
  BackedWorld(const BackedWorld&) = delete;
  BackedWorld& operator=(const BackedWorld&) = delete;

  // The folder of volume `identifier`'s live files; throws when the volume has no bytes.
  std::string files(const std::string& identifier) const {
    const Json::Value volume = find(identifier);
    if (!volume.isMember("backing")) throw std::runtime_error("volume " + identifier + " has no real bytes");
    return volume["backing"].asString();
  }
  // The folder of snapshot `name` of volume `identifier`; throws when there is none with bytes.
  std::string snapshotFiles(const std::string& identifier, const std::string& name) const {
    const Json::Value volume = find(identifier);
    for (const Json::Value& snapshot : volume["snapshots"]) {
      if (snapshot["name"].asString() == name && snapshot.isMember("backing")) return snapshot["backing"].asString();
    }
    throw std::runtime_error("volume " + identifier + " has no snapshot " + name + " with real bytes");
  }
  // The names of volume `identifier`'s snapshots, oldest first.
  std::vector<std::string> snapshots(const std::string& identifier) const {
    std::vector<std::string> names;
    const Json::Value volume = find(identifier);
    for (const Json::Value& snapshot : volume["snapshots"]) names.push_back(snapshot["name"].asString());
    return names;
  }
  // Writes `content` to `relative` below the volume's files (folders made as needed).
  void writeFile(const std::string& identifier, const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = std::filesystem::path(files(identifier)) / relative;
    std::filesystem::create_directories(path.parent_path());
    tolvkit::testing::writeFile(path.string(), content);
  }
  void removeFile(const std::string& identifier, const std::string& relative) const {
    std::filesystem::remove(std::filesystem::path(files(identifier)) / relative);
  }

  tolvkit::testing::MacosStandin& mac() const { return mac_; }

 private:
  bool holds(const std::string& identifier) const {
    try {
      find(identifier);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  Json::Value find(const std::string& identifier) const {
    const Json::Value world = mac_.world();  // held: the loop runs over a member of it
    for (const Json::Value& container : world["containers"]) {
      for (const Json::Value& volume : container["volumes"]) {
        if (volume["identifier"].asString() == identifier) return volume;
      }
    }
    throw std::runtime_error("no volume " + identifier + " in the world");
  }

  tolvkit::testing::MacosStandin& mac_;
};

}  // namespace korvi::testing

// Test helper: a volume added to the first (root) container of the macOS stand-in world in use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>

namespace korvi::testing {

struct WorldVolume {
  std::string identifier;
  std::string name;
  std::string uuid;
  std::string mountPoint;  // "" unmounted
  bool locked = false;
  std::vector<std::string> files;  // made below the mount point, relative to it
};

// Adds `volume` with no roles, bytes or snapshots; a mounted one gets its mount point below the
// platform root, holding its files.
inline void addWorldVolume(tolvkit::testing::MacosStandin& mac, const WorldVolume& volume) {
  Json::Value world = mac.world();
  Json::Value entry;
  entry["identifier"] = volume.identifier;
  entry["uuid"] = volume.uuid;
  entry["name"] = volume.name;
  entry["roles"] = Json::arrayValue;
  entry["mount_point"] = volume.mountPoint;
  entry["locked"] = volume.locked;
  entry["consumed"] = 0;
  entry["snapshots"] = Json::arrayValue;
  world["containers"][0]["volumes"].append(entry);
  mac.setWorld(world);
  if (volume.mountPoint.empty()) return;
  std::filesystem::create_directories(mac.root() + volume.mountPoint);
  for (const std::string& file : volume.files) {
    const std::string path = mac.root() + volume.mountPoint + "/" + file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tolvkit::testing::writeFile(path, "cached");
  }
}

}  // namespace korvi::testing

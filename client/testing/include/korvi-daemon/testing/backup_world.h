// Test support of the backup jobs that take or re-map snapshots: the stand-in Mac (its basic world
// plus the daemon's cache volume, which a snapshot run must find, and the system volumes' mount
// folders), fixed device facts and a loaded kernel extension, for the life of the object.
#pragma once

#include <filesystem>

#include <json/value.h>

#include <tolvkit/testing/macos_standin.h>

#include <korvi-daemon/kext/io_controller.h>

#include <korvi-daemon/testing/fixed_device_info.h>

namespace korvi::backup_testing {

class BackupWorld {
 public:
  BackupWorld() {
    Json::Value world = mac_.world();
    Json::Value cache;
    cache["identifier"] = "disk3s7";
    cache["uuid"] = "7A8B9C0D-1E2F-4A3B-8C5D-6E7F8A9B0CCC";
    cache["name"] = "Korvi_Backup_Reserved";
    cache["roles"] = Json::Value(Json::arrayValue);
    cache["mount_point"] = "/Volumes/Korvi_Backup_Reserved";
    cache["consumed"] = Json::UInt64(1048576);
    cache["snapshots"] = Json::Value(Json::arrayValue);
    world["containers"][0]["volumes"].append(cache);
    mac_.setWorld(world);
    for (const char* path : {"/System/Volumes/Data", "/System/Volumes/Preboot", "/System/Volumes/VM"}) {
      std::filesystem::create_directories(mac_.root() + path);
    }
    IOController::getInstance().setLoadedKext("com.tolvern.korvibackup.kext");
  }
  ~BackupWorld() { IOController::getInstance().setLoadedKext(""); }
  BackupWorld(const BackupWorld&) = delete;
  BackupWorld& operator=(const BackupWorld&) = delete;

  tolvkit::testing::MacosStandin& mac() { return mac_; }

 private:
  tolvkit::testing::MacosStandin mac_;
  korvi::testing::FixedDeviceInfo device_{"14.2.1-x64-arm"};
};

}  // namespace korvi::backup_testing

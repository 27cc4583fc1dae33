// The registry service of the device host: each disk it adds is also published as a block device, a file of the
// host's FUSE folder attached to a loop device (512-byte sectors, direct I/O where the kernel takes it, read-only
// for a write-protected disk), and listed in the device list file. A disk that cannot be published is not added
// (the add fails as a disk that cannot be made does). Removing a disk unlists its file first (later I/O fails
// with EIO), ends its waits, then detaches its loop device.
//
// The device list file is JSON, replaced atomically at every change: {"disks": [{"id", "name", "size",
// "loop_device", "vendor" ("TolvDisk"), "revision" ("1.0"), "block_size" (512), "media_name" ("TolvDisk <name>
// Media"), "write_protected"}]}.
//
// Thread-safe as the base is; adds and removes are serialised among themselves. The folder must outlive the
// registry's stop.
#pragma once

#include <korvi-kext/device/main_class.h>
#include <korvi-kext/platform/fuse_disk_folder.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <tolvkit/platform/loop_device.h>
#include <tolvkit/process/run_record.h>

namespace korvi::kext::host {

struct PublishSettings {
  std::string deviceListPath;
  // When set, every write a disk takes is also written to "disk<id>.img" here, a sparse file of the disk's size.
  std::string mirrorFolder;
  // When set, each loop device is added to this run record before it is attached.
  std::shared_ptr<tolvkit::process::RunRecord> record;
};

class PublishingRegistry : public com_tolvern_korvibackup_main_v2 {
 public:
  // A new registry with one reference, not yet initialised.
  static PublishingRegistry* create(FuseDiskFolder* folder, PublishSettings settings);

  bool addDevice(OSString* name, uint64_t size, bool writeProtect) override;
  bool removeDevice(uint32_t deviceId) override;

  // The loop device a listed disk is published on, or "".
  std::string loopDeviceOf(uint32_t deviceId);

 private:
  struct Published {
    std::string name;
    uint64_t size = 0;
    bool writeProtect = false;
    std::string vendor;
    std::string revision;
    std::string file;
    std::string loopDevice;
    tolvkit::platform::LoopBinding binding;
  };
  PublishingRegistry(FuseDiskFolder* folder, PublishSettings settings);
  // Attaches the file to a free loop device (recorded first where a record is set); its path, or "" when that
  // failed.
  std::string attachLoop(const std::string& file, bool readOnly, tolvkit::platform::LoopBinding* binding);
  void writeDeviceList();

  FuseDiskFolder* folder_;
  PublishSettings settings_;
  std::mutex publishMutex_;  // held across a whole add or remove
  std::mutex listMutex_;     // guards published_
  std::map<uint32_t, Published> published_;
};

}  // namespace korvi::kext::host

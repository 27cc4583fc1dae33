/*
 * Publishes virtual disks as Linux loop devices and takes them down again. Adding a disk registers
 * it with the base class, exposes its blocks as a file in the FUSE folder and binds a loop device
 * to that file; a step that fails undoes the earlier ones. The result goes into a map keyed by
 * device id, from which lookups are answered and the JSON disk list is rewritten after each
 * change. One mutex keeps adds and removals from overlapping, and a second one guards the map for
 * short moments only.
 */
#include <korvi-kext/host/device_file_io.h>
#include <korvi-kext/host/publishing_registry.h>

#include <fcntl.h>
#include <unistd.h>

#include <json/value.h>
#include <tolvkit/os/json_file.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>

namespace korvi::kext::host {
namespace {

// Device id 3 gives "disk3", used as the name in the folder and, with ".img" appended, as the
// mirror's name.
std::string fileNameOf(uint32_t deviceId) { return "disk" + std::to_string(deviceId); }

}  // namespace

// Gives nullptr when memory for the object runs out. The folder is kept as a plain pointer, so it
// must outlive the registry.
PublishingRegistry* PublishingRegistry::create(FuseDiskFolder* folder, PublishSettings settings) {
  return new (std::nothrow) PublishingRegistry(folder, std::move(settings));
}

PublishingRegistry::PublishingRegistry(FuseDiskFolder* folder, PublishSettings settings)
    : folder_(folder), settings_(std::move(settings)) {}

std::string PublishingRegistry::attachLoop(const std::string& file, bool readOnly,
                                           tolvkit::platform::LoopBinding* binding) {
  // Direct I/O keeps the loop device's page cache from standing between the disk and its readers; a kernel that
  // refuses it for this file still gets the disk published.
  tolvkit::platform::LoopOptions options;
  options.readOnly = readOnly;
  options.directIo = true;
  options.sectorSize = 512;
  try {
    *binding = tolvkit::platform::attachLoopDevice(file, options, [&](const tolvkit::platform::LoopBinding& chosen) {
      // This entry has no disk sequence number yet; the one written after the attach returns adds
      // it.
      if (settings_.record) {
        settings_.record->addLoop({chosen.major, chosen.minor, chosen.backingDevice, chosen.backingInode, file});
      }
    });
    if (settings_.record) {
      try {
        settings_.record->addLoopAttached(
            {binding->major, binding->minor, binding->backingDevice, binding->backingInode, file, binding->diskSeq});
      } catch (...) {
        // A device the record cannot tell apart from a later one on its number is not kept: nothing is left
        // bound that the next run's end would have to guess at.
        tolvkit::platform::detachLoopDevice(*binding, std::chrono::seconds(20));
        // The outer handler catches this again, so the caller sees a failed attach like any other:
        // a line in the log and an empty string.
        throw;
      }
    }
    return tolvkit::platform::loopDeviceNode(binding->minor);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvi-kexthost: %s\n", e.what());
    return "";
  }
}

bool PublishingRegistry::addDevice(OSString* name, uint64_t size, bool writeProtect) {
  std::lock_guard publishing(publishMutex_);
  if (!com_tolvern_korvibackup_main_v2::addDevice(name, size, writeProtect)) return false;
  DeviceInfoStruct info{};
  // The new disk is looked up at the last index, so with three devices it is index 2. Holding
  // publishMutex_ keeps another add or removal through this class from shifting that position.
  const int32_t count = deviceCount();
  if (count <= 0 || !getDeviceInfo(static_cast<uint32_t>(count - 1), &info)) return false;
  com_tolvern_korvibackup_blockdevice_v2* device = copyDeviceByDeviceId(info.deviceId);
  if (device == nullptr) return false;
  OSReleaser<com_tolvern_korvibackup_blockdevice_v2> hold(device);

  Published published;
  published.name = device->getDeviceName()->getCStringNoCopy();
  published.size = size;
  published.vendor = device->getVendorString();
  published.revision = device->getRevisionString();
  published.writeProtect = writeProtect;
  published.file = fileNameOf(info.deviceId);
  int mirror = -1;
  if (!settings_.mirrorFolder.empty()) {
    const std::string path = settings_.mirrorFolder + "/" + published.file + ".img";
    mirror = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // O_TRUNC drops what an earlier disk left under this name, and ftruncate then extends the
    // empty file to the full size, so the mirror starts out reading as zeros.
    if (mirror < 0 || ::ftruncate(mirror, static_cast<off_t>(size)) != 0) {
      if (mirror >= 0) ::close(mirror);
      com_tolvern_korvibackup_main_v2::removeDevice(info.deviceId);
      return false;
    }
  }
  if (!folder_->addFile(published.file, size, writeProtect, std::make_shared<DeviceFileIo>(device, mirror))) {
    com_tolvern_korvibackup_main_v2::removeDevice(info.deviceId);
    return false;
  }
  // The file must already be in the folder, because the loop device is bound to its path.
  published.loopDevice = attachLoop(folder_->pathOf(published.file), writeProtect, &published.binding);
  if (published.loopDevice.empty()) {
    folder_->removeFile(published.file);
    com_tolvern_korvibackup_main_v2::removeDevice(info.deviceId);
    return false;
  }
  {
    // Taken inside publishMutex_, the same order as in removeDevice. The block ends before
    // writeDeviceList, which locks listMutex_ itself.
    std::lock_guard listing(listMutex_);
    published_[info.deviceId] = published;
  }
  writeDeviceList();
  return true;
}

bool PublishingRegistry::removeDevice(uint32_t deviceId) {
  std::lock_guard publishing(publishMutex_);
  Published published;
  {
    std::lock_guard listing(listMutex_);
    auto it = published_.find(deviceId);
    // Works on a copy, so the map lock is not held while the folder and the base class do their
    // work. An id that is not in the map leaves the file name empty, which the checks below use as
    // "not published here".
    if (it != published_.end()) published = it->second;
  }
  if (!published.file.empty()) folder_->removeFile(published.file);
  const bool removed = com_tolvern_korvibackup_main_v2::removeDevice(deviceId);
  if (published.file.empty()) return removed;
  {
    std::lock_guard listing(listMutex_);
    published_.erase(deviceId);
  }
  // A loop device still open elsewhere is detached at its last close; the log says which stays for now.
  const tolvkit::platform::LoopDetachResult detached =
      tolvkit::platform::detachLoopDevice(published.binding, std::chrono::milliseconds(0));
  if (!detached.report.empty()) std::fprintf(stderr, "korvi-kexthost: %s\n", detached.report.c_str());
  writeDeviceList();
  return removed;
}

// Takes only the map lock, so a lookup does not wait for a disk that is still being attached. An
// unknown id gives an empty string.
std::string PublishingRegistry::loopDeviceOf(uint32_t deviceId) {
  std::lock_guard listing(listMutex_);
  auto it = published_.find(deviceId);
  return it == published_.end() ? "" : it->second.loopDevice;
}

// Rebuilds the whole list from the map each time instead of editing the file. Without a configured
// path it does nothing.
void PublishingRegistry::writeDeviceList() {
  if (settings_.deviceListPath.empty()) return;
  Json::Value disks(Json::arrayValue);
  {
    std::lock_guard listing(listMutex_);
    for (const auto& [id, published] : published_) {
      Json::Value disk;
      disk["id"] = id;
      disk["name"] = published.name;
      disk["size"] = Json::UInt64(published.size);
      disk["loop_device"] = published.loopDevice;
      disk["vendor"] = published.vendor;
      disk["revision"] = published.revision;
      disk["block_size"] = com_tolvern_korvibackup_blockdevice_v2::kBlockSize;
      // A disk named "Backup" gets "TolvDisk Backup Media".
      disk["media_name"] = "TolvDisk " + published.name + " Media";
      disk["write_protected"] = published.writeProtect;
      disks.append(disk);
    }
  }
  Json::Value list;
  list["disks"] = disks;
  try {
    tolvkit::os::jsonDump(tolvkit::Path(settings_.deviceListPath), list);
  } catch (const std::exception&) {
    // The list is a view for the system's tools; the disks work without it.
  }
}

}  // namespace korvi::kext::host

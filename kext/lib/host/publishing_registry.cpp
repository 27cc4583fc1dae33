#include <korvi-kext/host/device_file_io.h>
#include <korvi-kext/host/publishing_registry.h>

#include <fcntl.h>
#include <unistd.h>

#include <json/value.h>
#include <tolvkit/os/json_file.h>
#include <tolvkit/process/sub_process.h>

#include <cerrno>
#include <memory>
#include <new>

namespace korvi::kext::host {
namespace {

std::string fileNameOf(uint32_t deviceId) { return "disk" + std::to_string(deviceId); }

std::string readAll(int fd) {
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

PublishingRegistry* PublishingRegistry::create(FuseDiskFolder* folder, PublishSettings settings) {
  return new (std::nothrow) PublishingRegistry(folder, std::move(settings));
}

PublishingRegistry::PublishingRegistry(FuseDiskFolder* folder, PublishSettings settings)
    : folder_(folder), settings_(std::move(settings)) {}

std::string PublishingRegistry::attachLoop(const std::string& file, bool readOnly) {
  // Direct I/O keeps the loop device's page cache from standing between the disk and its readers; a kernel that
  // refuses it for this file still gets the disk published.
  for (bool direct : {true, false}) {
    std::vector<std::string> args = {"--find", "--show", "--sector-size", "512"};
    if (direct) args.push_back("--direct-io=on");
    if (readOnly) args.push_back("--read-only");
    args.push_back(file);
    tolvkit::process::SubProcess losetup(tolvkit::Path(settings_.losetupPath), args);
    int output = -1;
    try {
      output = losetup.pipe(false, true).second;
    } catch (const std::exception&) {
      return "";
    }
    std::string shown = readAll(output);
    const int status = losetup.close();
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && shown.rfind("/dev/", 0) == 0) return shown;
  }
  return "";
}

bool PublishingRegistry::addDevice(OSString* name, uint64_t size, bool writeProtect) {
  std::lock_guard publishing(publishMutex_);
  if (!com_tolvern_korvibackup_main_v2::addDevice(name, size, writeProtect)) return false;
  DeviceInfoStruct info{};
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
  published.loopDevice = attachLoop(folder_->pathOf(published.file), writeProtect);
  if (published.loopDevice.empty()) {
    folder_->removeFile(published.file);
    com_tolvern_korvibackup_main_v2::removeDevice(info.deviceId);
    return false;
  }
  {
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
    if (it != published_.end()) published = it->second;
  }
  if (!published.file.empty()) folder_->removeFile(published.file);
  const bool removed = com_tolvern_korvibackup_main_v2::removeDevice(deviceId);
  if (published.file.empty()) return removed;
  {
    std::lock_guard listing(listMutex_);
    published_.erase(deviceId);
  }
  // A loop device still open elsewhere is detached at its last close.
  tolvkit::process::SubProcess losetup(tolvkit::Path(settings_.losetupPath), {"--detach", published.loopDevice});
  losetup.call();
  writeDeviceList();
  return removed;
}

std::string PublishingRegistry::loopDeviceOf(uint32_t deviceId) {
  std::lock_guard listing(listMutex_);
  auto it = published_.find(deviceId);
  return it == published_.end() ? "" : it->second.loopDevice;
}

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

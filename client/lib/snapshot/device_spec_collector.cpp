#include <korvi-daemon/snapshot/device_spec_collector.h>

#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/system_db/snapshot_info.h>

#include "snapshot_log.h"

int DeviceSpecCollector::collect(const SnapshotInfo& info, DeviceSpec& record) const {
  const std::string imagePrefix = info.getImagePrefix();
  if (imagePrefix.empty()) {
    // Object names would start with "/" and name no object of this device.
    SNAPSHOT_LOG_ERROR("no connection to name the images of version %lld by", static_cast<long long>(info.version_id));
    return -1;
  }
  const DeviceInfo* device = DeviceInfo::getInstance();
  record.cpu_number = device->getCpuNumber();
  record.memory_size = device->getMemorySize();
  record.loaded_kext = IOController::getInstance().getLoadedKext();
  record.os_name = device->getOsVersion();
  record.hw_model = device->getHwModel();

  const std::string prefix = imagePrefix + "/";
  for (APFSContainer& container : record.disk_layout.apfs_containers) {
    const uint64_t diskSize = containerSizeToTemplateSize(container.total_size);
    for (APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (group.type != APFSVolumeTYPE::Backup) continue;
      const std::string name = ImageHelper::makeImageName(container.uuid, group.uuid);
      uint64_t used = 0;
      for (APFSVolume& member : group.apfs_volumes) {
        member.image_name = name;
        used += member.used_size;
      }
      group.image_name = name;
      record.images.emplace_back(diskSize, used, true, 0, diskSize, prefix + name);
    }
    for (APFSVolume& volume : container.apfs_volumes) {
      if (volume.type != APFSVolumeTYPE::Backup) continue;
      const std::string name = ImageHelper::makeImageName(container.uuid, volume.uuid);
      volume.image_name = name;
      record.images.emplace_back(diskSize, volume.used_size, true, 0, diskSize, prefix + name);
    }
  }
  return 0;
}

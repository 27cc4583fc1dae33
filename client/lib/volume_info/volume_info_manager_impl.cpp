/*
 * Reads the Mac's disks through command listings and fills a DiskLayout with APFS containers,
 * their groups and volumes, and the remaining disks as rows of intervals. initialize runs the
 * steps in a fixed order because later ones use what earlier ones gathered: the boot identifier
 * marks the boot group, the kept volume entries describe the group members, and the containers and
 * physical stores shape how the other disks are read. Details of single disks go through the cache
 * in diskInfo. A failing step ends initialize with -1, which can leave the layout partly filled.
 */
#include "volume_info_manager_impl.h"

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/device_info.h>

namespace {

// Width of the piece split off at the end of a partitioned disk and, on a master boot record disk,
// before a partition.
constexpr uint64_t kOneMiB = 1048576;
// Reported as the file system of a partition that holds an APFS container, in place of the name in
// its disk information.
constexpr const char* kPhysicalStoreFileSystem = "APFSPhysicalStores";
constexpr const char* kPartitionOffsetKey = "PartitionMapPartitionOffset";

Command tableCommand(const std::string& key) { return CommandTemplate::getInstance().getFilledCommand(key); }

// A gap holds only its range; its texts stay empty and its block size -1.
void addGap(DiskImage& image, uint64_t start, uint64_t end) {
  DiskInterval gap;
  gap.disk_start = start;
  gap.disk_end = end;
  // The end is exclusive. Callers pass an end above the start, so the subtraction cannot wrap: 101
  // MiB to 109 MiB gives 8 MiB.
  gap.size = end - start;
  image.disk_intervals.push_back(gap);
}

// The disk number of `identifier` (3 of disk3s5); -1 after the error line when it has none.
int diskNumberOf(const std::string& identifier) {
  // Both numbers start at -1, so a part that parseIdentifier does not set still reads as missing.
  int disk = -1;
  int partition = -1;
  parseIdentifier(identifier, disk, partition);
  if (disk == -1) TOLV_LOG_ERROR("Fail to get disk number from '%s'", identifier.c_str());
  return disk;
}

// The partition number of `identifier` (5 of disk3s5); -1 after the error line when it has none.
int partitionNumberOf(const std::string& identifier) {
  int disk = -1;
  int partition = -1;
  parseIdentifier(identifier, disk, partition);
  if (partition == -1) TOLV_LOG_ERROR("Fail to get partition number from '%s'", identifier.c_str());
  return partition;
}

}  // namespace

int VolumeInfoManagerImpl::initialize(DiskLayout& layout) {
  // The stores of every container name the partitions below, so they are gathered once per read.
  physicalStores_.clear();
  // Answers cached by an earlier read would describe the disks as they were then, so every read
  // starts with an empty cache.
  diskInfos_.clear();
  // Needed before the groups are filled, because fillVolumeGroups compares each member with it to
  // find the boot group.
  bootDiskIdentifier_ = getBootDiskIdentifier();
  if (bootDiskIdentifier_.empty()) {
    TOLV_LOG_ERROR("Fail to get boot disk identifier.");
    return -1;
  }
  if (prepareContainers(layout) < 0) {
    TOLV_LOG_ERROR("Fail to prepare apfs containers.");
    return -1;
  }
  // Relies on the containers made by the step above, which it matches by UUID, and on the volume
  // entries kept for them.
  if (fillVolumesAndGroups(layout) < 0) {
    TOLV_LOG_ERROR("Fill volumes to apfs containers failed.");
    return -1;
  }
  // Comes last because it skips the disks already taken as containers, and because physicalStores_
  // has to be filled before partitions get their file system names.
  if (prepareDiskImages(layout) < 0) {
    TOLV_LOG_ERROR("Prepare disk images failed.");
    return -1;
  }
  return 0;
}

// Drops what was gathered from the disks. A layout that was already filled belongs to the caller
// and is not touched.
void VolumeInfoManagerImpl::clear() {
  bootDiskIdentifier_.clear();
  volumeLists_.clear();
  partitionLists_.clear();
  physicalStores_.clear();
  diskInfos_.clear();
}

int VolumeInfoManagerImpl::diskInfo(const std::string& identifier, PropertyList& info) {
  const auto known = diskInfos_.find(identifier);
  if (known != diskInfos_.end()) {
    info = known->second;
    return 0;
  }
  // Only successful reads are remembered. After a failure, the next request for the same
  // identifier asks the disk tool again.
  if (runner_.getDiskInfo(identifier, info) != 0) return -1;
  diskInfos_.emplace(identifier, info);
  return 0;
}

// Finds the volume behind the mount point "/". An empty result means failure, and initialize gives
// up on it.
std::string VolumeInfoManagerImpl::getBootDiskIdentifier() {
  const std::string line = "diskutil info -plist /";
  PropertyList info;
  if (runner_.executeAndGetPropertyList(Command::shell(line, {}, line), info, 1, 0, true) != 0) {
    TOLV_LOG_ERROR("Fail to get root directory info.");
    return "";
  }
  std::string identifier = info["DeviceIdentifier"].asString();
  // From macOS 11 on, "/" is mounted from a snapshot of the system volume (disk3s1s1): the volume
  // is the identifier without its last slice.
  if (getMacVersion(DeviceInfo::getInstance()->getOsVersion()) != 1) {
    // In disk3s1s1 the last "s" is at index 7, and erasing from there leaves disk3s1, the form
    // that group members are compared in.
    const size_t last = identifier.rfind('s');
    if (last != std::string::npos) identifier.erase(last);
  }
  return identifier;
}

int VolumeInfoManagerImpl::prepareContainers(DiskLayout& layout) {
  PropertyList listing;
  if (runner_.executeAndGetPropertyList(tableCommand("list-apfs-disk"), listing, 1, 0, true) != 0) {
    TOLV_LOG_ERROR("Fail to list apfs containers.");
    return -1;
  }
  const PropertyList containers = listing["Containers"];
  // Sized before the loop, so each entry is filled in place at the index it has in the listing.
  layout.apfs_containers.resize(containers.getSize());
  for (size_t i = 0; i < containers.getSize(); ++i) {
    if (fillContainer(layout.apfs_containers[i], containers[i]) < 0) {
      TOLV_LOG_ERROR("Fail to insert container.");
      return -1;
    }
  }
  return 0;
}

int VolumeInfoManagerImpl::fillContainer(APFSContainer& container, const PropertyList& entry) {
  container.uuid = entry["APFSContainerUUID"].asString();
  container.total_size = entry["CapacityCeiling"].asUInt64();
  // The listing gives the capacity and the free space, so the used size is their difference: a
  // ceiling of 500 with 200 free gives 300.
  container.used_size = entry["CapacityCeiling"].asUInt64() - entry["CapacityFree"].asUInt64();
  container.identifier = entry["ContainerReference"].asString();
  container.disk_number = diskNumberOf(container.identifier);
  if (container.disk_number == -1) return -1;
  if (fillPhysicalStores(container, entry["PhysicalStores"]) < 0) {
    TOLV_LOG_ERROR("Failed to insert physical stores.\n");
  }
  // The volume entries are only stored at this point. Which of them belong to a group is known
  // once fillVolumesAndGroups has read its own listing.
  if (keepVolumeLists(container.uuid, entry["Volumes"]) < 0) {
    TOLV_LOG_ERROR("Failed to insert volume plist.");
    return -1;
  }
  PropertyList info;
  if (diskInfo(container.identifier, info) != 0) {
    TOLV_LOG_ERROR("Fail to get disk info of %s", container.identifier.c_str());
    return -1;
  }
  // The bus and block size are taken from the information on the container's own disk, not from
  // the listing entry.
  container.bus_protocol = info["BusProtocol"].asString();
  container.block_size = info["DeviceBlockSize"].asInt32();
  return 0;
}

int VolumeInfoManagerImpl::fillPhysicalStores(APFSContainer& container, const PropertyList& stores) {
  container.physical_stores.resize(stores.getSize());
  for (size_t i = 0; i < stores.getSize(); ++i) {
    PhysicalStore& store = container.physical_stores[i];
    store.identifier = stores[i]["DeviceIdentifier"].asString();
    store.uuid = stores[i]["DiskUUID"].asString();
    store.size = stores[i]["Size"].asUInt64();
    const int disk = diskNumberOf(store.identifier);
    if (disk == -1) return -1;
    // Whether the device is internal and what it is called are read from the whole disk. For a
    // store on disk0s2 the disk number 0 is used alone, with -1 for no partition.
    const std::string wholeDisk = getIdentifier(disk, -1);
    PropertyList info;
    if (diskInfo(wholeDisk, info) != 0) {
      TOLV_LOG_ERROR("Fail to get disk info of physical store disk %s", wholeDisk.c_str());
      return -1;
    }
    // All three keys have to be present before any is read, so that an absent one is not taken for
    // an answer.
    if (!info.hasKey("Internal") || !info.hasKey("IORegistryEntryName") || !info.hasKey("MediaName")) {
      TOLV_LOG_ERROR("plist format invalid, disk id: %s\n", wholeDisk.c_str());
      return -1;
    }
    store.internal = info["Internal"].asBool();
    const std::string registryName = info["IORegistryEntryName"].asString();
    // The registry name is used unless it is AppleAPFSMedia, the general name for APFS media;
    // MediaName is taken then.
    store.media_name = registryName == "AppleAPFSMedia" ? info["MediaName"].asString() : registryName;
    // Added once the store's disk has been read and checked. fillPartitionInterval later looks
    // partitions up here by the same identifier.
    physicalStores_.insert(store.identifier);
  }
  return 0;
}

int VolumeInfoManagerImpl::keepVolumeLists(const std::string& containerUuid, const PropertyList& volumes) {
  // The map is ordered by partition number, so stand-alone volumes later come out in that order
  // whatever the order of the listing. If a number repeats, the later entry replaces the earlier
  // one.
  std::map<int32_t, PropertyList>& kept = volumeLists_[containerUuid];
  for (size_t i = 0; i < volumes.getSize(); ++i) {
    const std::string identifier = volumes[i]["DeviceIdentifier"].asString();
    const int partition = partitionNumberOf(identifier);
    if (partition == -1) return -1;
    kept[partition] = volumes[i];
  }
  return 0;
}

// Reads a second listing, which tells the groups of each container, and joins it to the containers
// by UUID. The loop follows this listing, so only containers named in it get groups and volumes
// here.
int VolumeInfoManagerImpl::fillVolumesAndGroups(DiskLayout& layout) {
  PropertyList listing;
  if (runner_.executeAndGetPropertyList(tableCommand("list-apfs-vg"), listing, 1, 0, true) != 0) {
    TOLV_LOG_ERROR("Fail to list apfs volume groups.");
    return -1;
  }
  const PropertyList containers = listing["Containers"];
  for (size_t i = 0; i < containers.getSize(); ++i) {
    const std::string uuid = containers[i]["APFSContainerUUID"].asString();
    APFSContainer* container = nullptr;
    for (APFSContainer& candidate : layout.apfs_containers) {
      if (candidate.uuid == uuid) {
        container = &candidate;
        break;
      }
    }
    // Every container in this listing has to be known from the first one. If one is not, the two
    // listings do not describe the same disks and the read fails.
    if (container == nullptr) {
      TOLV_LOG_ERROR("Fail to find container with uuid %s", uuid.c_str());
      return -1;
    }
    // Starts empty for each container because partition numbers repeat between disks: disk3s1 and
    // disk5s1 are both number 1.
    std::set<int32_t> grouped;
    // Groups go first: they fill `grouped`, and the stand-alone volumes are whatever remains
    // outside it.
    if (fillVolumeGroups(*container, containers[i]["VolumeGroups"], grouped) < 0) {
      TOLV_LOG_ERROR("Fail to insert volume groups.");
      return -1;
    }
    if (fillStandAloneVolumes(*container, grouped) < 0) {
      TOLV_LOG_ERROR("Fail to insert volumes.");
      return -1;
    }
  }
  return 0;
}

int VolumeInfoManagerImpl::fillVolumeGroups(APFSContainer& container, const PropertyList& groups,
                                            std::set<int32_t>& grouped) {
  container.apfs_volume_groups.resize(groups.getSize());
  // The group listing is used only for membership. A member's details come from the entry kept for
  // its partition number.
  std::map<int32_t, PropertyList>& kept = volumeLists_[container.uuid];
  for (size_t i = 0; i < groups.getSize(); ++i) {
    APFSVolumeGroup& group = container.apfs_volume_groups[i];
    group.uuid = groups[i]["APFSVolumeGroupUUID"].asString();
    const PropertyList members = groups[i]["Volumes"];
    group.apfs_volumes.resize(members.getSize());
    for (size_t j = 0; j < members.getSize(); ++j) {
      const std::string identifier = members[j]["DeviceIdentifier"].asString();
      // One matching member is enough to make the whole group the boot group.
      if (identifier == bootDiskIdentifier_) group.is_boot_volume_group = true;
      const int partition = partitionNumberOf(identifier);
      if (partition == -1) return -1;
      const auto found = kept.find(partition);
      if (fillVolume(group.apfs_volumes[j], found != kept.end() ? found->second : PropertyList()) < 0) {
        TOLV_LOG_ERROR("Fail to fill volume info.");
        return -1;
      }
      // Keeps this volume from being listed a second time by fillStandAloneVolumes.
      grouped.insert(partition);
    }
  }
  return 0;
}

int VolumeInfoManagerImpl::fillStandAloneVolumes(APFSContainer& container, const std::set<int32_t>& grouped) {
  const std::map<int32_t, PropertyList>& kept = volumeLists_[container.uuid];
  // Counts first to give the vector its final size, then fills it in a second pass with the same
  // test. With partitions 1, 2, 5 and 7 kept and 1 and 5 grouped, the count is 2 and the slots
  // take partitions 2 and 7.
  size_t standAlone = 0;
  for (const auto& entry : kept) {
    if (grouped.count(entry.first) == 0) ++standAlone;
  }
  container.apfs_volumes.resize(standAlone);
  size_t next = 0;
  for (const auto& [partition, entry] : kept) {
    if (grouped.count(partition) != 0) continue;
    if (fillVolume(container.apfs_volumes[next++], entry) < 0) {
      TOLV_LOG_ERROR("Fail to fill volume info.");
      return -1;
    }
  }
  return 0;
}

// Joins two sources: the listing entry gives the sizes, name and roles, and the volume's own disk
// information gives the file system and mount point. Used for group members and stand-alone
// volumes alike.
int VolumeInfoManagerImpl::fillVolume(APFSVolume& volume, const PropertyList& entry) {
  volume.uuid = entry["APFSVolumeUUID"].asString();
  volume.used_size = entry["CapacityInUse"].asUInt64();
  volume.quota = entry["CapacityQuota"].asUInt64();
  volume.reserve = entry["CapacityReserve"].asUInt64();
  volume.identifier = entry["DeviceIdentifier"].asString();
  volume.alias_name = entry["Name"].asString();
  volume.partition_number = partitionNumberOf(volume.identifier);
  if (volume.partition_number == -1) return -1;
  volume.disk_number = diskNumberOf(volume.identifier);  // the first of the two numbers found
  volume.role = fillVolumeRoles(entry);
  PropertyList info;
  if (diskInfo(volume.identifier, info) != 0) {
    TOLV_LOG_ERROR("Fail to get disk info of %s", volume.identifier.c_str());
    return -1;
  }
  volume.file_system = info["FilesystemName"].asString();
  volume.mount_path = info["MountPoint"].asString();
  return 0;
}

int VolumeInfoManagerImpl::prepareDiskImages(DiskLayout& layout) {
  PropertyList listing;
  if (runner_.executeAndGetPropertyList(tableCommand("list-disk"), listing, 1, 0, true) != 0) {
    TOLV_LOG_ERROR("Fail to list disk.");
    return -1;
  }
  // Containers also appear in the full disk list under their own identifiers. They are skipped
  // there so that a disk is not described both as a container and as a disk image.
  std::unordered_set<std::string> containerDisks;
  for (const APFSContainer& container : layout.apfs_containers) containerDisks.insert(container.identifier);
  const PropertyList disks = listing["AllDisksAndPartitions"];
  for (size_t i = 0; i < disks.getSize(); ++i) {
    if (containerDisks.count(disks[i]["DeviceIdentifier"].asString()) != 0) continue;
    // Built outside the layout and moved in only when complete, so a disk that fails midway is not
    // added. Disks added before it stay.
    DiskImage image;
    if (fillDiskImage(image, disks[i]) < 0) {
      TOLV_LOG_ERROR("Fail to insert disk image.");
      return -1;
    }
    layout.disk_images.push_back(std::move(image));
  }
  return 0;
}

int VolumeInfoManagerImpl::fillDiskImage(DiskImage& image, const PropertyList& entry) {
  const std::string identifier = entry["DeviceIdentifier"].asString();
  if (identifier.empty()) {
    TOLV_LOG_ERROR("Find empty device identifier.");
    TOLV_LOG_ERROR("Fail to setup disk image.");
    return -1;
  }
  image.content = entry["Content"].asString();
  image.disk_number = diskNumberOf(identifier);
  if (image.disk_number == -1) {
    TOLV_LOG_ERROR("Fail to setup disk image.");
    return -1;
  }
  // Decides whether fillDiskIntervals splits off the MiB before a partition.
  image.is_mbr = image.content == "FDisk_partition_scheme";
  image.size = entry["Size"].asUInt64();
  PropertyList info;
  if (diskInfo(identifier, info) != 0) {
    TOLV_LOG_ERROR("Fail to get disk info of %s", identifier.c_str());
    TOLV_LOG_ERROR("Fail to setup disk image.");
    return -1;
  }
  image.bus_protocol = info["BusProtocol"].asString();
  image.block_size = info["DeviceBlockSize"].asInt32();
  // A disk without partitions still gets one interval, which covers the whole of it.
  const PropertyList partitions = entry["Partitions"];
  if (partitions.getSize() > 0) {
    if (fillDiskIntervals(image, identifier, partitions) < 0) {
      TOLV_LOG_ERROR("Fail to insert disk interval.");
      return -1;
    }
  } else if (fillWholeDiskInterval(image, identifier) < 0) {
    TOLV_LOG_ERROR("Fail to insert whole disk as interval.");
    return -1;
  }
  return 0;
}

int VolumeInfoManagerImpl::fillDiskIntervals(DiskImage& image, const std::string& disk,
                                             const PropertyList& partitions) {
  // The map sorts the partitions by start offset, so the listing may name them in any order. All
  // of them are read and checked for offsets before the first interval is added.
  std::map<uint64_t, PropertyList>& byOffset = partitionLists_[disk];
  for (size_t i = 0; i < partitions.getSize(); ++i) {
    const std::string identifier = partitions[i]["DeviceIdentifier"].asString();
    PropertyList info;
    if (identifier.empty() || diskInfo(identifier, info) != 0) {
      TOLV_LOG_ERROR("Fail to get disk info of %s\n", identifier.c_str());
      return -1;
    }
    // Partitions are placed by their offsets: one without an offset or sharing one would silently
    // replace another in the layout, and the disk's intervals would no longer cover it.
    if (!info.hasKey(kPartitionOffsetKey)) {
      TOLV_LOG_ERROR("Refuse the partition layout of disk %s: partition %s has no offset", disk.c_str(),
                     identifier.c_str());
      // Empties the stored list, so a refused disk leaves no partial set of partitions behind.
      byOffset.clear();
      return -1;
    }
    const uint64_t offset = info[kPartitionOffsetKey].asUInt64();
    // emplace keeps the partition already stored at this offset and reports the clash, which lets
    // the error line name both.
    if (!byOffset.emplace(offset, info).second) {
      TOLV_LOG_ERROR("Refuse the partition layout of disk %s: partitions %s and %s both start at %llu", disk.c_str(),
                     byOffset[offset]["DeviceIdentifier"].asString().c_str(), identifier.c_str(),
                     static_cast<unsigned long long>(offset));
      byOffset.clear();
      return -1;
    }
  }
  // The end of the last interval added. Whatever lies between it and the next partition becomes a
  // gap, so the intervals follow one another from 0 without holes.
  uint64_t cursor = 0;
  for (const auto& [offset, info] : byOffset) {
    // Only a start before the cursor is refused. A partition may begin exactly where the last one
    // ended, and then no gap is added.
    if (offset < cursor) {
      TOLV_LOG_ERROR(
          "Refuse the partition layout of disk %s: partition %s starts at %llu, inside the one before it "
          "(up to %llu)",
          disk.c_str(), info["DeviceIdentifier"].asString().c_str(), static_cast<unsigned long long>(offset),
          static_cast<unsigned long long>(cursor));
      byOffset.clear();
      return -1;
    }
    // A master boot record disk keeps the MiB before each partition as an interval of its own.
    if (image.is_mbr && cursor + kOneMiB < offset) {
      // With the last partition ending at 101 MiB and the next starting at 110 MiB, this adds 101
      // to 109 and the general case below adds 109 to 110. A hole of exactly 1 MiB does not come
      // here and becomes a single gap.
      addGap(image, cursor, offset - kOneMiB);
      cursor = offset - kOneMiB;
    }
    if (cursor < offset) addGap(image, cursor, offset);
    DiskInterval interval;
    fillPartitionInterval(interval, info);
    // fillPartitionInterval sets the size but not the range, so the end can be worked out only
    // after that call.
    interval.disk_start = offset;
    interval.disk_end = offset + interval.size;
    image.disk_intervals.push_back(interval);
    cursor = interval.disk_end;
  }
  // The last MiB is split off on a disk of either scheme. On a 200 MiB disk filled up to 150 MiB
  // this gives gaps of 150 to 199 and 199 to 200. A shorter remainder becomes one gap, and nothing
  // is added when the partitions reach the end.
  if (cursor + kOneMiB < image.size) {
    addGap(image, cursor, image.size - kOneMiB);
    cursor = image.size - kOneMiB;
  }
  if (cursor < image.size) addGap(image, cursor, image.size);
  return 0;
}

int VolumeInfoManagerImpl::fillWholeDiskInterval(DiskImage& image, const std::string& disk) {
  PropertyList info;
  // fillDiskImage has just read the same identifier, so this is answered from the cache without
  // another command.
  if (diskInfo(disk, info) != 0) {
    TOLV_LOG_ERROR("Fail to get disk info of %s\n", disk.c_str());
    return -1;
  }
  DiskInterval interval;
  fillPartitionInterval(interval, info);
  // An interval for a whole disk carries no volume UUID, even if the disk's information has one.
  interval.volume_uuid.clear();
  // The range runs from 0 to the size in the disk information, so no gaps are needed around it.
  interval.disk_start = 0;
  interval.disk_end = interval.size;
  image.disk_intervals.push_back(interval);
  return 0;
}

// Copies the details of a partition or a whole disk, and leaves disk_start and disk_end to the
// caller, which knows the position.
void VolumeInfoManagerImpl::fillPartitionInterval(DiskInterval& interval, const PropertyList& info) const {
  interval.identifier = info["DeviceIdentifier"].asString();
  interval.volume_uuid = info["VolumeUUID"].asString();
  interval.alias_name = info["VolumeName"].asString();
  interval.mount_path = info["MountPoint"].asString();
  interval.block_size = info["DeviceBlockSize"].asInt32();
  interval.size = info["Size"].asUInt64();
  // Uses the identifier set above and the stores gathered from all containers. If partitions were
  // read before the containers, a store would get the file system name from its disk information
  // instead.
  interval.file_system =
      physicalStores_.count(interval.identifier) != 0 ? kPhysicalStoreFileSystem : info["FilesystemName"].asString();
  interval.content = info["Content"].asString();
}

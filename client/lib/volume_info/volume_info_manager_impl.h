// The state behind VolumeInfoManager, which forwards every call here. One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/property_list.h>

class VolumeInfoManagerImpl {
 public:
  int initialize(DiskLayout& layout);
  void clear();

 private:
  std::string getBootDiskIdentifier();
  // `identifier`'s disk information, read once per layout: a whole disk is both a container's
  // physical store and a disk image of its own, and a disk without partitions is its own interval.
  int diskInfo(const std::string& identifier, PropertyList& info);
  int prepareContainers(DiskLayout& layout);
  int fillContainer(APFSContainer& container, const PropertyList& entry);
  int fillPhysicalStores(APFSContainer& container, const PropertyList& stores);
  int keepVolumeLists(const std::string& containerUuid, const PropertyList& volumes);
  int fillVolumesAndGroups(DiskLayout& layout);
  int fillVolumeGroups(APFSContainer& container, const PropertyList& groups, std::set<int32_t>& grouped);
  int fillStandAloneVolumes(APFSContainer& container, const std::set<int32_t>& grouped);
  int fillVolume(APFSVolume& volume, const PropertyList& entry);
  int prepareDiskImages(DiskLayout& layout);
  int fillDiskImage(DiskImage& image, const PropertyList& entry);
  int fillDiskIntervals(DiskImage& image, const std::string& disk, const PropertyList& partitions);
  int fillWholeDiskInterval(DiskImage& image, const std::string& disk);
  void fillPartitionInterval(DiskInterval& interval, const PropertyList& info) const;

  CmdRunner runner_;
  std::string bootDiskIdentifier_;
  // Every volume of the APFS listing, by container UUID and partition number.
  std::unordered_map<std::string, std::map<int32_t, PropertyList>> volumeLists_;
  // The disk information of every partition of a non-container disk, by disk and start offset.
  std::unordered_map<std::string, std::map<uint64_t, PropertyList>> partitionLists_;
  // The partitions that hold an APFS container, of every container listed.
  std::unordered_set<std::string> physicalStores_;
  // The disk information read for the layout being filled, by identifier.
  std::unordered_map<std::string, PropertyList> diskInfos_;
};

// The daemon's model of the Mac's disks: APFS containers with their physical stores, volumes and
// volume groups, and whole disks cut into byte intervals, all held by a DiskLayout, with the JSON
// form that travels in the device description to the service and into the local databases.
//
// Every record is a plain value (copyable, movable, no lock, no pointer to another record); lists
// hold records by value in the order they were added. A record shared between threads is guarded
// by its holder.
//
// JSON. toJson writes every member, -1 and empty strings included, lists as arrays (empty ones
// too); DiskLayout alone writes a list only when it holds an element and an empty layout as null.
// fromJson reads each member by key, a missing member as 0, false or "" (so a missing
// "disk_number" reads 0, not -1); a present value of the wrong kind raises the JSON library's
// Json::LogicError, leaving the record partly filled. Lists are appended to element by element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

// Verdict on a volume or a volume group. Stored layouts keep these numbers.
enum class APFSVolumeTYPE : int32_t {
  NotAnalysed = 0,     // a new record
  Backup = 1,          // backed up: gets an image, a base image and a snapshot
  Excluded = 2,        // could be backed up but is left out
  Unsupported = 3,     // cannot be backed up
  SnapshotFail = 4,    // mounting or snapshotting it failed
  BackupFail = 5,      // its image backup failed
  ResumeMismatch = 6,  // the record of an interrupted run matches no current disk
};

// Why a volume or a volume group is not backed up. Stored layouts keep these numbers.
enum class ExcludeReason : int32_t {
  None = 0,
  RemovableMedia = 1,             // set by no rule; may come from a stored layout
  ExternalDevice = 2,             // "USB" or "Secure Digital" while the policy leaves external drives out
  UnsupportedDevice = 3,          // container on the "Disk Image" bus
  UnsupportedRole = 4,            // a stand-alone volume whose role is neither none nor System
  DataOnlyGroup = 5,              // a group of one Data volume
  UnknownGroupConfiguration = 6,  // a group of another composition
  NotSelected = 7,                // not in the policy's backup scope
  ReservedVolume = 8,             // the backup cache volume, a group holding it, or the sibling product's
};

// One APFS volume. Identified by "uuid" alone: == compares nothing else.
struct APFSVolume {
  APFSVolumeTYPE type = APFSVolumeTYPE::NotAnalysed;
  ExcludeReason exclude_reason = ExcludeReason::None;
  int32_t disk_number = -1;              // N of diskNsM
  int32_t partition_number = -1;         // M of diskNsM
  int32_t role = 0;                      // OR of role values: System 1, Recovery 4, Data 64, ...
  int32_t target_partition_number = -1;  // partition number on the previous version's image; -1 unset
  std::string alias_name;
  std::string identifier;
  std::string image_name;
  std::string file_system;
  std::string mount_path;
  std::string snapshot_id;
  std::string snapshot_uuid;
  std::string uuid;
  uint64_t used_size = 0;
  uint64_t quota = 0;
  uint64_t reserve = 0;

  bool operator==(const APFSVolume& other) const { return uuid == other.uuid; }
  Json::Value toJson() const;
  void fromJson(const Json::Value& value);
};

// A system volume with its data volume, treated by macOS as one system. Identified by "uuid".
struct APFSVolumeGroup {
  APFSVolumeTYPE type = APFSVolumeTYPE::NotAnalysed;
  ExcludeReason exclude_reason = ExcludeReason::None;
  bool is_boot_volume_group = false;
  std::string image_name;
  std::string snapshot_id;
  std::string uuid;
  std::vector<APFSVolume> apfs_volumes;

  bool operator==(const APFSVolumeGroup& other) const { return uuid == other.uuid; }
  // Sum of the members' used sizes, modulo 2^64.
  uint64_t getUsedSize() const;
  // The first member, in list order, whose role has the System bit (1): true and a copy in
  // `volume`; false and `volume` untouched when there is none.
  bool getSystemAPFSVolume(APFSVolume& volume) const;
  // That volume's identifier / name, or "".
  std::string getSystemIdentifier() const;
  std::string getSystemAliasName() const;
  Json::Value toJson() const;
  // Appends to the volumes already held.
  void fromJson(const Json::Value& value);
};

// One partition that backs an APFS container.
struct PhysicalStore {
  std::string identifier;
  std::string uuid;
  uint64_t size = 0;
  bool internal = false;
  std::string media_name;

  Json::Value toJson() const;
  // "internal" and "media_name" are read only when present; otherwise they keep their values.
  void fromJson(const Json::Value& value);
};

struct APFSContainer {
  int32_t block_size = -1;
  int32_t disk_number = -1;  // N of diskN
  std::string bus_protocol;  // the analysis tests "Disk Image", "USB" and "Secure Digital"
  std::string identifier;
  std::string uuid;
  std::vector<APFSVolume> apfs_volumes;  // volumes of no group
  std::vector<APFSVolumeGroup> apfs_volume_groups;
  std::vector<PhysicalStore> physical_stores;
  uint64_t total_size = 0;  // capacity ceiling
  uint64_t used_size = 0;   // ceiling minus free capacity

  Json::Value toJson() const;
  // Appends to the lists already held.
  void fromJson(const Json::Value& value);
};

// One byte range of a disk: a partition or a gap between partitions.
struct DiskInterval {
  bool is_primary_partition = false;  // gaps are false
  int32_t block_size = -1;
  std::string alias_name;
  std::string content;  // partition type, such as "Apple_APFS_ISC"
  std::string file_system;
  std::string identifier;
  std::string mount_path;
  std::string volume_uuid;
  uint64_t disk_end = 0;  // just past the range
  uint64_t disk_start = 0;
  uint64_t size = 0;

  Json::Value toJson() const;
  void fromJson(const Json::Value& value);
};

// One whole disk as the system disk tool lists it. Before it is filled it holds no disk: number
// and block size -1 (the value every reader takes for "missing"), no master boot record, size 0.
struct DiskImage {
  bool is_mbr = false;  // "FDisk_partition_scheme"
  int32_t block_size = -1;
  int32_t disk_number = -1;  // N of diskN
  std::string bus_protocol;
  std::string content;                       // partition-scheme name
  std::vector<DiskInterval> disk_intervals;  // in offset order
  uint64_t size = 0;

  Json::Value toJson() const;
  // Appends to the intervals already held.
  void fromJson(const Json::Value& value);
};

struct DiskLayout {
  std::vector<APFSContainer> apfs_containers;
  std::vector<DiskImage> disk_images;

  void clear();
  // False as soon as one of the container's physical stores lies on an "Apple_APFS_ISC" or
  // "Apple_APFS_Recovery" partition of this layout's disk images (the first interval with the
  // store's identifier decides); true otherwise, also without stores. The container need not
  // belong to this layout.
  bool isContainerNormalAPFS(const APFSContainer& container) const;
  // Null when both lists are empty; a list's member only when it holds an element.
  Json::Value toJson() const;
  // Clears, then reads both lists; null, {} and an object without them give an empty layout.
  void fromJson(const Json::Value& value);

  // The layout's images in its order, container by container: its volume groups, then its volumes outside a
  // group. `visit` takes an APFSVolumeGroup or an APFSVolume (both have `type` and `image_name`; a generic
  // lambda serves both) and returns true to go on. False when a visit stopped the walk.
  template <class Visit>
  bool forEachImage(Visit&& visit) {
    return walkImages(*this, visit);
  }
  template <class Visit>
  bool forEachImage(Visit&& visit) const {
    return walkImages(*this, visit);
  }
  // Every volume in the layout's order, container by container: the members of its groups, then its volumes
  // outside a group. `visit` takes an APFSVolume and returns true to go on. False when a visit stopped the walk.
  template <class Visit>
  bool forEachVolume(Visit&& visit) {
    return walkVolumes(*this, visit);
  }

 private:
  template <class Layout, class Visit>
  static bool walkImages(Layout& layout, Visit& visit) {
    for (auto& container : layout.apfs_containers) {
      for (auto& group : container.apfs_volume_groups) {
        if (!visit(group)) return false;
      }
      for (auto& volume : container.apfs_volumes) {
        if (!visit(volume)) return false;
      }
    }
    return true;
  }
  template <class Layout, class Visit>
  static bool walkVolumes(Layout& layout, Visit& visit) {
    for (auto& container : layout.apfs_containers) {
      for (auto& group : container.apfs_volume_groups) {
        for (auto& member : group.apfs_volumes) {
          if (!visit(member)) return false;
        }
      }
      for (auto& volume : container.apfs_volumes) {
        if (!visit(volume)) return false;
      }
    }
    return true;
  }
};

// The layout as a recovery user interface takes it, written as one flat object: the layout's
// members and four facts about the system, which nothing here assigns.
struct RecoveryUILayout {
  DiskLayout layout;
  int32_t arch = 0;
  std::string macos_version;
  bool defined_internal = false;
  bool apfs_only = false;

  // Empties the layout and resets the four facts.
  void clear();
  // Clears, then copies the given layout's lists.
  void fromDiskLayout(const DiskLayout& source);
  Json::Value toJson() const;
  // Clears, reads the layout from the same object, then each fact that is present.
  void fromJson(const Json::Value& value);
};

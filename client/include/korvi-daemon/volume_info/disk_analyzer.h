// Decides, for one backup policy, which APFS volumes and volume groups of a freshly read layout are
// backed up: marks each with an APFSVolumeTYPE and, when it is not backed up, an ExcludeReason, and
// finds the daemon's own cache volume, which is never backed up.
//
// An analyzer holds only what it copied from the policy; it is used from one thread at a time.
// Nothing throws.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <korvi-daemon/mac-utils/disk_layout.h>

class BackupPolicy;

class DiskAnalyzer {
 public:
  explicit DiskAnalyzer(const BackupPolicy& policy);

  // Marks every stand-alone volume and volume group of every container, the cache volume last (its
  // marks win). Whether the cache volume was found; false is logged.
  bool analyzeDisk(DiskLayout& layout) const;
  // True for no role (0) and System (1) only.
  bool isSupportedVolumeRole(int32_t role) const;
  // Whether the policy's scope names the volume: always under the entire device (source type 1),
  // never under the system volume alone (2), else when the custom list names it.
  bool isVolumeInCustomList(const std::string& name) const;
  // Whether the policy's scope takes the group: always under the entire device, its being the boot
  // group under the system volume alone, else a member named in the custom list or, with
  // "$System_Volume" listed, its being the boot group.
  bool isVolumeGroupInCustomList(const APFSVolumeGroup& group) const;

  static const std::multiset<int32_t> m_single_system;
  static const std::multiset<int32_t> m_one_system_one_data;
  static const std::multiset<int32_t> m_single_data;

 private:
  void analyzeAPFSVolumes(std::vector<APFSVolume>& volumes) const;
  void analyzeAPFSVolumeGroups(std::vector<APFSVolumeGroup>& groups) const;
  void analyzeAPFSVolume(APFSVolume& volume) const;
  void analyzeAPFSVolumeGroup(APFSVolumeGroup& group) const;
  void analyzeAPFSVolumeGroupByPolicy(APFSVolumeGroup& group) const;
  bool excludeCacheVolume(DiskLayout& layout) const;
  static void skipAPFSVolumes(std::vector<APFSVolume>& volumes, ExcludeReason reason, APFSVolumeTYPE type);
  static void skipAPFSVolumeGroups(std::vector<APFSVolumeGroup>& groups, ExcludeReason reason, APFSVolumeTYPE type);

  uint32_t sourceType_ = 0;
  bool excludeExternal_ = false;
  bool includeSystemVolume_ = false;
  std::unordered_set<std::string> customVolumes_;
};

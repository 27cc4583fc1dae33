// Reads the Mac's disks with the system's disk tool into a DiskLayout: the APFS containers with
// their physical stores, stand-alone volumes and volume groups, and one DiskImage per other disk,
// cut into intervals that cover the whole disk.
//
// A manager serves one caller's layout reads; it is used from one thread at a time, and several
// managers may run at once. Commands run synchronously on the caller's thread. Nothing throws:
// every failure is one ERROR line and a -1.
#pragma once

#include <memory>
#include <string>

#include <korvi-daemon/mac-utils/disk_layout.h>

// The filter callers may hand to VolumeInfoManager::applyDiskFilter. It filters nothing yet.
class DiskFilter {
 public:
  DiskFilter() = default;
  ~DiskFilter() = default;
  void setExcludeExternal() {}
};

class VolumeInfoManagerImpl;

class VolumeInfoManager {
 public:
  VolumeInfoManager();
  ~VolumeInfoManager();
  VolumeInfoManager(const VolumeInfoManager&) = delete;
  VolumeInfoManager& operator=(const VolumeInfoManager&) = delete;

  // Fills `layout`, which must be empty (DiskLayout::clear), after clear() or on a new manager: 0,
  // or -1 at the first failure, the layout keeping what was filled so far (the caller clears both
  // before retrying). A container whose physical stores cannot be read is kept, logged, with what
  // was read of them.
  int initialize(DiskLayout& layout);
  // Forgets what the last initialize read: the boot volume and the listings it kept.
  void clear();
  // Always 0; changes nothing.
  int applyDiskFilter(const DiskFilter& filter);

 private:
  std::unique_ptr<VolumeInfoManagerImpl> impl_;
};

// The path as the layout keeps it (unchanged).
std::string normalizeMountPath(const std::string& path);
// The text before the last "/"; "/" when there is no "/" or the last one is the first character
// ("/Volumes/Data" gives "/Volumes", "/Volumes" gives "/").
std::string parentPath(const std::string& path);

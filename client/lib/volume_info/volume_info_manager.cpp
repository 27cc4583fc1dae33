/*
 * Passes initialize and clear on to a privately owned implementation object, and holds two small
 * path helpers.
 */
#include <korvi-daemon/volume_info/volume_info_manager.h>

#include "volume_info_manager_impl.h"

VolumeInfoManager::VolumeInfoManager() : impl_(std::make_unique<VolumeInfoManagerImpl>()) {}
// Defaulted here because unique_ptr needs the complete implementation type to delete it.
VolumeInfoManager::~VolumeInfoManager() = default;

int VolumeInfoManager::initialize(DiskLayout& layout) { return impl_->initialize(layout); }
void VolumeInfoManager::clear() { impl_->clear(); }
int VolumeInfoManager::applyDiskFilter(const DiskFilter&) { return 0; }

std::string normalizeMountPath(const std::string& path) { return path; }

// "/Volumes/Work" gives "/Volumes"; "/Volumes" and a path without a slash both give "/".
std::string parentPath(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return path.substr(0, last);
}

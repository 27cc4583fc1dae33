// Test helper: where a file's bytes lie on its device (the FIEMAP ioctl), to tell a clone that
// shares its blocks with the original from a copy.
#pragma once

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvi::testing {

struct FileExtent {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t length = 0;
  uint32_t flags = 0;

  bool inlined() const { return (flags & FIEMAP_EXTENT_DATA_INLINE) != 0; }
  bool shared() const { return (flags & FIEMAP_EXTENT_SHARED) != 0; }
};

// The file's extents after syncing it; empty when the file cannot be opened or the file system
// cannot tell (the caller's assertions then fail).
inline std::vector<FileExtent> fileExtents(const std::string& path) {
  std::vector<FileExtent> extents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return extents;
  constexpr uint32_t kMax = 256;
  std::vector<char> buffer(sizeof(fiemap) + kMax * sizeof(fiemap_extent), 0);
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMax;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      extents.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
    }
  }
  ::close(fd);
  return extents;
}

}  // namespace korvi::testing

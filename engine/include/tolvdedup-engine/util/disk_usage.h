// Watches the free space of the volume a backup writes to, so that a filling volume stops
// the backup with NoSpace before the repository itself runs out of room.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/data_type.h>

namespace DedupEngine {

// Remembers the space available when made, counts the DATA bytes reported since and
// re-measures after every further GiB of data and on request. The volume counts as full when
// the available space falls below the threshold "TOLVKIT_NO_SPACE_THRESHOLD" (decimal bytes,
// 1 GiB when unset); a failed space query counts as unlimited space, never as full.
//
// Not thread-safe: one watcher serves one image file, used by one action at a time.
class DiskUsage {
 public:
  // Measures the initial space of `path`'s volume. A threshold variable that is not a decimal
  // u64 raises InvalidArgument naming the variable.
  explicit DiskUsage(const tolvkit::Path& path);
  ~DiskUsage();
  DiskUsage(const DiskUsage&) = delete;
  DiskUsage& operator=(const DiskUsage&) = delete;
  DiskUsage(DiskUsage&&) noexcept;
  DiskUsage& operator=(DiskUsage&&) noexcept;

  // Reports one completed write; measures once a GiB of DATA has gathered since the last
  // successful measurement. A full volume logs the observation list and raises NoSpace with
  // the initial and current available space and the written size; the gathered count is
  // kept, so the next report measures again. A moved-from watcher raises InvalidArgument.
  void updateAndCheckAvailableSpace(uint64_t size, DataType type);
  // Measures now; raises as above.
  void checkAvailableSpace() const;

  // Replaces the directories whose usage is logged when the volume is full.
  void setObservePaths(const std::list<tolvkit::Path>& paths);
  // Logs the size of the regular files below each observed directory, in list order; a
  // directory that cannot be measured is left out.
  void logObservePathsDiskUsage() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace DedupEngine

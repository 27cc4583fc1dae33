#include <korvi-daemon/snapshot/snapshot_controller.h>

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/platform/apfs_snapshots.h>

#include "snapshot_log.h"

namespace Snapshot {

int createSnapshot(const std::string& mountPath, const std::string& name, int64_t& errorNumber,
                   std::string& errorReason) {
  errorNumber = 0;
  const Platform::ApfsSnapshots& calls = Platform::currentApfsSnapshots();
  const int fd = calls.openMountPath(mountPath);
  if (fd < 0) {
    errorNumber = errno;
    errorReason = "opendir";
    SNAPSHOT_LOG_ERROR("open '%s' failed with error %s\n", mountPath.c_str(), std::strerror(errno));
    return -1;
  }
  const int result = calls.create(fd, name);
  if (result != 0) {
    const int saved = errno;
    errorNumber = saved;
    errorReason = saved == ENOSPC ? "no_space" : "create";
    SNAPSHOT_LOG_ERROR("fs_snapshot_create failed(%s). mount_path: '%s', snapshot id: '%s'\n", std::strerror(saved),
                       mountPath.c_str(), name.c_str());
    ::close(fd);
    return result < 0 ? result : -1;
  }
  ::close(fd);
  return 0;
}

bool SnapshotControllerImpl::TakeSnapshot(SnapshotRequests& requests) {
  bool allTaken = true;
  for (auto& [uuid, request] : requests) {
    SNAPSHOT_LOG_INFO("Create snapshot %s for %s(%s)", request.requestedName.c_str(), request.volumeIdentifier.c_str(),
                      request.mountPath.c_str());
    if (createSnapshot(request.mountPath, request.requestedName, request.errorNumber, request.errorReason) < 0) {
      allTaken = false;
      continue;
    }
    request.createdName = request.requestedName;
    request.createTime = static_cast<int64_t>(::time(nullptr));
  }
  return allTaken;
}

bool SnapshotControllerImpl::DeleteSnapshot(const std::string& name, const std::string& mountPath) {
  return deleteSnapshot(name, mountPath) >= 0;
}

SnapshotController::SnapshotController() : impl_(std::make_unique<SnapshotControllerImpl>()) {}

SnapshotController::SnapshotController(const SnapshotController&) : impl_(std::make_unique<SnapshotControllerImpl>()) {}

SnapshotController& SnapshotController::operator=(const SnapshotController&) { return *this; }

SnapshotController::~SnapshotController() = default;

bool SnapshotController::TakeSnapshot(SnapshotRequests& requests) { return impl_->TakeSnapshot(requests); }

bool SnapshotController::DeleteSnapshot(const std::string& name, const std::string& mountPath) {
  return impl_->DeleteSnapshot(name, mountPath);
}

void deleteSnapshots(const std::vector<std::pair<std::string, std::string>>& snapshots) {
  SnapshotController controller;
  for (const auto& [name, mountPath] : snapshots) {
    if (!controller.DeleteSnapshot(name, mountPath)) {
      SNAPSHOT_LOG_ERROR("Fail to remove snapshot %s on %s", name.c_str(), mountPath.c_str());
    }
  }
}

}  // namespace Snapshot

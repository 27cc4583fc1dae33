// Creating and deleting the daemon's APFS snapshots. The calls reach the volumes through the
// platform's snapshot layer (Platform::currentApfsSnapshots); log lines go to the "snapshot"
// component. Nothing here throws. A controller holds no state of its own: one controller may
// serve one thread at a time, and separate controllers may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Snapshot {

// One snapshot request and what became of it.
struct Snapshot {
  std::string requestedName;  // the name to create
  std::string volumeUuid;
  std::string volumeIdentifier;  // disk3s5
  std::string createdName;       // the requested name once created, else ""
  std::string mountPath;         // the snapshot is made through this mount point
  std::string errorReason;       // "opendir", "no_space" or "create" after a failure
  int64_t errorNumber = 0;       // errno of the failure, else 0
  int64_t createTime = 0;        // Unix seconds of the creation

  void Clear() { *this = Snapshot(); }
};

// Requests keyed by volume UUID.
using SnapshotRequests = std::map<std::string, Snapshot>;

// Creates snapshot `name` of the volume mounted at `mountPath`: 0, or -1 with `errorNumber`
// and `errorReason` set ("opendir" when the mount point cannot be opened, "no_space" for
// ENOSPC, "create" for any other refusal) and an ERROR line.
int createSnapshot(const std::string& mountPath, const std::string& name, int64_t& errorNumber,
                   std::string& errorReason);

class SnapshotControllerImpl {
 public:
  // Tries every request in key order; fills the created name and time of each success and the
  // error of each failure. True only when all succeeded.
  bool TakeSnapshot(SnapshotRequests& requests);
  // Deletes snapshot `name` of the volume mounted at `mountPath`; true on success.
  bool DeleteSnapshot(const std::string& name, const std::string& mountPath);
  std::string GetSnapshotPath(const std::string& path) const { return path; }
};

// The interface the snapshot steps create and delete through; forwards to its own
// SnapshotControllerImpl.
class SnapshotController {
 public:
  SnapshotController();
  SnapshotController(const SnapshotController& other);
  SnapshotController& operator=(const SnapshotController& other);
  virtual ~SnapshotController();

  virtual void SetSnapshotAttr(bool, bool) {}
  virtual bool TakeSnapshot(SnapshotRequests& requests);
  virtual bool DeleteSnapshot(const std::string& name, const std::string& mountPath);
  virtual std::string GetSnapshotPath(const std::string& path) const { return path; }

 private:
  std::unique_ptr<SnapshotControllerImpl> impl_;
};

// Deletes each (snapshot name, mount path) in order through one controller; a failure is logged and
// the next is tried.
void deleteSnapshots(const std::vector<std::pair<std::string, std::string>>& snapshots);

}  // namespace Snapshot

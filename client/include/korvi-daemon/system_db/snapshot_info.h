// The record of one backup version: the Mac as the version's snapshots saw it, the base image of
// each of its images, and the version's identity and outcome. One record is one row of the system
// database's snapshot table; the device description, the base images and the app-aware flag
// travel in that row's content text. A plain value (copyable, movable, no lock): a holder shared
// between threads guards it. No operation throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include <korvi-daemon/mac-utils/device_spec.h>
#include <korvi-daemon/system_db/system_db_data.h>

class SnapshotInfo {
 public:
  // Why the version's snapshots must be taken again; stored as its number.
  enum class SnapshotError : int32_t {
    None = 0,
    SnapshotMissing = 1,
    DeviceSpecInconsistent = 2,
  };

  DeviceSpec device_spec;
  // Image name (container uuid, "_", volume or volume-group uuid, ".img") to the image of an
  // earlier version it is built on.
  std::map<std::string, BaseImage> base_images;
  bool enable_app_aware = false;  // never written to the content text
  SnapshotError error = SnapshotError::None;
  int64_t id = 0;  // the snapshot table's row id; 0 until stored
  int64_t version_id = 0;
  std::string main_account_id;
  // "" until the backup finished; then "complete", "partial_success", "error" or "cancel".
  // "error" with a non-zero `error` asks for new snapshots.
  std::string status;
  int32_t create_time = 0;  // Unix seconds at which the snapshot run started

  SnapshotInfo();

  // Resets the identity and outcome (id, version, account, time, error, status); the device
  // record, the base images and the app-aware flag stay.
  void clear();

  // {"agent_version", "device_spec", "base_images"}; "base_images" is null when there are none.
  Json::Value toDeviceSpecJson() const;
  // The compact text of toDeviceSpecJson(), as the snapshot table stores it.
  std::string toContentString() const;
  // Fills the device description, the app-aware flag (false when absent) and the base images
  // (entries of other names stay) from a content text. A text that is not a JSON object reads as
  // one without members; members of an unexpected kind stop the reading where they are met.
  // Identity and outcome are left alone.
  void fromContentString(const std::string& text);

  // "<main account id>/<device id>/<version id>" of the current connection; "" when there is
  // none, which callers must treat as a failure to name objects.
  std::string getImagePrefix() const;

  // Copies the first container of the layout with `uuid` into `out`; false leaves `out` untouched.
  bool getAPFSContainerByUuid(const std::string& uuid, APFSContainer& out) const;
  // Looks in the containers with `containerUuid`, stand-alone volumes before the volumes of
  // groups. `out` is reset first, so it stays in its default state when nothing matches.
  bool getAPFSVolumeByUuid(const std::string& containerUuid, const std::string& volumeUuid, APFSVolume& out) const;
  // The same for a volume group of the containers with `containerUuid`.
  bool getAPFSVolumeGroupByUuid(const std::string& containerUuid, const std::string& groupUuid,
                                APFSVolumeGroup& out) const;
};

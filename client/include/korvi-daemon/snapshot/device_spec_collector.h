// Describes the Mac for a new backup version: machine facts (DeviceInfo), the kernel extension in
// use (IOController) and one DeviceSpec::Image per image of the layout, with the image's full
// object name and the size of the virtual disk that receives it. Stateless; safe on any thread as
// far as its sources are. Nothing throws.
#pragma once

class DeviceSpec;
class SnapshotInfo;

class DeviceSpecCollector {
 public:
  // Fills the facts of `record` and appends one image per volume group, then per stand-alone volume,
  // of type Backup in each container of `record`'s disk layout, writing each image's short name into
  // the group, its members or the volume. `info` gives the object-name prefix. 0; -1 with an ERROR
  // line and `record` untouched when there is no connection to name the objects by.
  int collect(const SnapshotInfo& info, DeviceSpec& record) const;
};

// The Mac as one backup version saw it: processors, memory, operating system, hardware model,
// the loaded block-device kernel extension, when the snapshot started, the disk layout and the
// version's backup images. Its JSON form is stored with the version's snapshot record and sent to
// the service. A plain value (copyable, movable, no lock); a holder shared between threads guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/mac-utils/disk_layout.h>

class DeviceSpec {
 public:
  // One backup image (of a volume or a volume group) in the dedup repository.
  struct Image {
    std::string image_name;  // image prefix of the version, "/", file name
    uint64_t length = 0;     // size of the virtual disk that holds the image
    uint64_t used_length = 0;
    bool apfs_only = false;
    uint64_t apfs_offset = 0;
    uint64_t apfs_length = 0;
    uint64_t hfs_offset = 0;
    uint64_t hfs_length = 0;
    int64_t previous_reference_count = -1;  // -1: no usable base
    int64_t current_reference_count = 0;    // 0 after a full backup

    Image() = default;
    // The range (offset, rangeLength) goes to the APFS members when `apfsOnly`, else to the HFS
    // members; the other pair stays 0.
    Image(const uint64_t& length, uint64_t usedLength, bool apfsOnly, uint64_t offset, uint64_t rangeLength,
          const std::string& imageName);

    // Every number 0 but previous_reference_count -1, the name empty; apfs_only keeps its value.
    void clear();
  };

  int32_t cpu_number = -1;
  int32_t memory_size = -1;  // MiB
  std::string os_name;
  std::string loaded_kext;
  uint64_t snapshot_start_time = 0;  // Unix seconds
  std::string hw_model;
  std::vector<Image> images;
  DiskLayout disk_layout;

  // Resets every member but os_name and loaded_kext.
  void clear();

  // All eight members; "snapshot_start_time" as the decimal text of the number, "images" always an
  // array, "disk_layout" null when the layout is empty.
  Json::Value toJson() const;
  // Null, {} and [] change nothing. Otherwise clears, then reads every member; a missing one reads
  // 0 or "" except "os_name", which keeps its value, and an image's counts and APFS members, which
  // keep their defaults. "snapshot_start_time" is taken as text (a number as its decimal text) and
  // read like strtol: leading digits after optional blanks and sign, 0 without them. A value of
  // the wrong kind raises Json::LogicError, leaving the record partly filled.
  void fromJson(const Json::Value& value);

  // Writes the styled JSON text to `path` in place (created or cut to zero). Returns 0; a file
  // that cannot be written is logged.
  int save(const std::string& path) const;
  // Applies what the file's JSON text (comments allowed) parses to, as far as the parser got, with
  // fromJson; a missing, empty or unparsable file changes nothing. Returns 0; conversion errors of
  // fromJson pass to the caller.
  int load(const std::string& path);
};

// One APFS volume of the container on an image's virtual disk (the copy's target), and the map of them by partition
// number (the M of diskNsM) in increasing order. Plain values: copyable, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TargetVolumeInfo {
  uint32_t roles = 0;  // the volume's APFS role bits (System 1, Recovery 4, VM 8, Preboot 16, Data 64, ...)
  std::string identifier;
  std::vector<std::string> snapshots;  // listed only for volumes of no role, System or Data
  bool used = false;                   // a current volume was assigned to it
};

using TargetVolumeMap = std::map<int, TargetVolumeInfo>;

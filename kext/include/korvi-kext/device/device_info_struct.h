// One device as the registry describes it to the daemon: 112 bytes, the id at 0 (4 bytes of padding after it),
// the size at 8 and the name at 16, NUL-padded and not terminated when it fills all 96 bytes.
#pragma once

#include <cstdint>

namespace korvi::kext {

struct DeviceInfoStruct {
  uint32_t deviceId;
  uint32_t padding;
  uint64_t size;
  char name[96];
};
static_assert(sizeof(DeviceInfoStruct) == 112);

}  // namespace korvi::kext

// The kinds of user notification that the desktop wording knows, with the data each one's texts read. The
// daemon declares the type without its values (the record only carries it); this completes that declaration.
#pragma once

#include <cstdint>

enum NotificationType : int32_t {
  kNotiBackupSucceeded = 6,    // no data
  kNotiBackupFinished = 7,     // "status": a backup result status (2 to 5)
  kNotiStorageNearlyFull = 8,  // "total_size": the account's storage in bytes
  kNotiStorageFull = 9,        // "total_size"
  kNotiDeviceRemoved = 10,     // no data
  kNotiNeedFullDiskAccess = 11,
  kNotiReallowKext = 12,
};

#include <korvi-daemon/backup/system_error.h>

#include <cerrno>

int getSystemErrorCode() { return errno; }

bool isIOError(int code) { return code == EIO; }

Korvi::LogType transferSystemErrorCodeToLogType(int code) {
  switch (code) {
    case ENOENT: return Korvi::LOG_BACKUP_FILE_NOT_FOUND;
    case EACCES: return Korvi::LOG_BACKUP_PERMISSION_DENIED;
    case EBUSY: return Korvi::LOG_BACKUP_RESOURCE_BUSY;
    default: return Korvi::LOG_GENERIC_ERROR;
  }
}

Korvi::LogType transferSystemErrorCodeToRestoreLogType(int code) {
  return code == EACCES ? Korvi::LOG_RESTORE_PERMISSION_DENIED : Korvi::LOG_RESTORE_FAILED;
}

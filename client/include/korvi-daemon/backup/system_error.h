// System error numbers as the activity log classifies them. Stateless and thread-safe.
#pragma once

#include <korvi-daemon/utility/log_type.h>

// The calling thread's errno.
int getSystemErrorCode();
// True exactly for EIO.
bool isIOError(int code);
// The backup activity-log type of an error number: missing, denied and busy have their own, every
// other number the generic one.
Korvi::LogType transferSystemErrorCodeToLogType(int code);
// The restore activity-log type: denied has its own, every other number the generic one.
Korvi::LogType transferSystemErrorCodeToRestoreLogType(int code);

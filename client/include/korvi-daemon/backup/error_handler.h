// What a failed backup step makes of its exception: the run's recorded error with the activity
// log of the exception's class, or a reset of the run so that its snapshot is taken again.
// Handlers keep nothing; the context (borrowed for the call) serialises the recording, so any
// thread of the run may use its own handler at the same time. Nothing throws of its own.
#pragma once

#include <memory>
#include <string>

#include <tolvkit/exception/exception.h>

class BackupContext;

class BaseErrorHandler {
 public:
  virtual ~BaseErrorHandler() = default;
  // `code` is the error number to record; 0 records the calling thread's errno.
  virtual int handle(BackupContext* ctx, const tolvkit::exception::Exception& e, int code) = 0;
};

// Records the error (BackupContext::setBackupError) and writes the activity log of the class
// named exactly by the exception (a subclass never takes its base's entry), uploaded and stored;
// AccountSuspended writes none, a class without an entry an ERROR line. Returns 0.
class CollectBackupErrorHandler : public BaseErrorHandler {
 public:
  int handle(BackupContext* ctx, const tolvkit::exception::Exception& e, int code) override;
};

// The snapshot of the run is gone: modifyForRetakeSnapshot(SnapshotMissing); its result.
class SnapshotMissingHandler : public BaseErrorHandler {
 public:
  int handle(BackupContext* ctx, const tolvkit::exception::Exception& e, int code) override;
};

// The layout no longer matches the snapshot: modifyForRetakeSnapshot(DeviceSpecInconsistent).
class DeviceSpecInConsistencyHandler : public BaseErrorHandler {
 public:
  int handle(BackupContext* ctx, const tolvkit::exception::Exception& e, int code) override;
};

namespace Helper {

enum class ErrorHandleType : int32_t {
  CollectBackupError = 1,
  SnapshotMissing = 2,
  DeviceSpecInConsistency = 3,
};

// A new handler of that type, owned by the caller; empty for any other value.
std::unique_ptr<BaseErrorHandler> createErrorHandler(ErrorHandleType type);

// Logs the failed `action` with the exception's message and records the error through a
// collecting handler. A `code` of 0 records errno as it was when this was called.
void handleBackupError(BackupContext* ctx, const std::string& action, const tolvkit::exception::Exception& e, int code);

}  // namespace Helper

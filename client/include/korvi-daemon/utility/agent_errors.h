// The agent's own error family (Korvi::Agent): failures of the daemon's own steps, which the
// helpers below the cloud API client raise as much as the code above it, and the declaration
// macros the client's other families use too.
#pragma once

#include <tolvkit/exception/classes.h>

#define KORVI_DECLARE_EXCEPTION(Name, Base) TOLV_DECLARE_EXCEPTION(Name, Base)
// A family's root, named "Exception" like the core's and derived from it.
#define KORVI_DECLARE_FAMILY()                             \
  class Exception : public tolvkit::exception::Exception { \
   public:                                                 \
    using tolvkit::exception::Exception::Exception;        \
  }

namespace Korvi::Agent {

KORVI_DECLARE_FAMILY();
KORVI_DECLARE_EXCEPTION(StorageKeyPairNotFound, Exception);
KORVI_DECLARE_EXCEPTION(TokenNotFound, Exception);
KORVI_DECLARE_EXCEPTION(VersionTooLow, Exception);
KORVI_DECLARE_EXCEPTION(DeviceRemoved, Exception);
KORVI_DECLARE_EXCEPTION(ProjectNotFound, Exception);
KORVI_DECLARE_EXCEPTION(RunningTaskNotFound, Exception);
KORVI_DECLARE_EXCEPTION(NoDefaultPolicy, Exception);
KORVI_DECLARE_EXCEPTION(NoMemory, Exception);
KORVI_DECLARE_EXCEPTION(InternalError, Exception);
// The agent cannot go on: its key, connection record or access tokens cannot be obtained.
KORVI_DECLARE_EXCEPTION(ServiceAbort, Exception);
// An agent update arrived while a backup runs; it is tried again later.
KORVI_DECLARE_EXCEPTION(RetryUpdateLater, Exception);
// Backup steps whose failure the user must be told about.
KORVI_DECLARE_EXCEPTION(SnapshotFailed, Exception);
KORVI_DECLARE_EXCEPTION(NoCustomeVolumeMatch, Exception);
KORVI_DECLARE_EXCEPTION(SnapshotNoEnoughSpace, Exception);
KORVI_DECLARE_EXCEPTION(NoFullDiskAccess, Exception);
// A resumed version's snapshot record no longer matches the disks.
KORVI_DECLARE_EXCEPTION(RemapVolumeFail, Exception);
KORVI_DECLARE_EXCEPTION(RemapSnapshotFail, Exception);
KORVI_DECLARE_EXCEPTION(KextInitFailed, Exception);
// A copied volume's file system is damaged (a file's inode, or the disk check failed).
KORVI_DECLARE_EXCEPTION(VolumeOrFileCorrupt, Exception);
// A snapshot to rename for a volume group's copy is gone.
KORVI_DECLARE_EXCEPTION(SnapshotNoFoundToRename, Exception);
KORVI_DECLARE_EXCEPTION(SecureTokenAccessFailed, Exception);
// Why a resumed run was cancelled, as its finish report names it: the daemon ended abnormally
// too often, or the service stopped.
KORVI_DECLARE_EXCEPTION(ServiceAbnormallyExit, Exception);
KORVI_DECLARE_EXCEPTION(ServiceRestart, Exception);
// The dedup stream's interrupt condition held while it waited on the engine.
KORVI_DECLARE_EXCEPTION(StopConditionMet, Exception);

}  // namespace Korvi::Agent

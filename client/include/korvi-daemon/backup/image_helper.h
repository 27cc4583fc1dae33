// What the image backup does to one image during a run: open the image's next file on the right
// base version, checkpoint it, choose how the service charges its data, and rename the image in
// the run's snapshot record, at the service's target object and in the device spec record the
// service holds whenever its object name changes.
//
// Stateless: every function works on copies of the context's snapshot record and resume record,
// which the context guards (BackupContext), and may run on any thread of the run. The service
// calls and their back-off sleep on the calling thread. Log lines use "default_component".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

class BackupContext;

namespace Helper {
class Stream;
}

namespace ImageHelper {

// Which file of the image the new file is based on.
enum class OpenMode : int32_t {
  ResumeFromCheckpoint = 0,       // this version's checkpointed file; refused unless the last open was checkpointed
  ForceResumeFromCheckpoint = 1,  // the same, unchecked
  OnBaseImage = 2,                // the base image's file of the previous version
};

// How the service charges the file's data; the numbers of tolvkit::ChargeInfo::Type.
enum class ChargeType : int32_t {
  None = 0,  // the image has no base image
  ByTransferSize = 1,
  ByDedupSize = 2,  // needs a base version
};

// None without a base image; ByTransferSize when the base has no file or `chargeByTransfer` (the
// image's cache folder exists already); else ByDedupSize.
ChargeType getChargeType(BackupContext* ctx, const std::string& imageKey, bool chargeByTransfer);

// Opens the image `name`'s next file (its open number plus one) on `stream` and returns the file's
// full object name; "" after an ERROR line when the image has no resume record or base image, the
// charge type is neither ByTransferSize nor ByDedupSize, ByDedupSize lacks a base file, there is
// no connection to name objects with, mode ResumeFromCheckpoint finds the last open not
// checkpointed, or the open number or the rename cannot be recorded. Those checks come before
// anything changes; a failed rename leaves the raised open number. Errors of the stream pass on.
std::string open(const std::shared_ptr<Helper::Stream>& stream, BackupContext* ctx, const std::string& name,
                 OpenMode mode, ChargeType chargeType);

// Commits the open file with `length` and records `fullName`'s sequence as the image's checkpoint
// number and `offset` (saved). Errors of the stream pass on. The last argument is not read.
bool checkpoint(const std::shared_ptr<Helper::Stream>& stream, BackupContext* ctx, const std::string& fullName,
                uint64_t length, uint64_t offset, const std::string& unused);

// Renames the image in the run's snapshot record (saved), then tells the service: the target
// object of the run's version, then the whole device spec record. True without any call when
// the names are equal.
bool updateDeviceSpec(BackupContext* ctx, const std::string& oldName, const std::string& newName);

// The two service calls, retried with a growing pause (2 to 4 s, 4 to 6 s, ... up to 256 to
// 258 s) on errors that may pass, for as long as the service runs; false once it stops, on the
// errors that cannot pass (role, suspended account, an HTTP error that a retry cannot mend, and
// for the device spec record a running task the service no longer knows). Other errors pass on.
bool UpdateTargetObject(uint64_t versionId, const std::string& oldName, const std::string& newName);
bool UpdateDeviceSpec(uint64_t runningTaskId, const Json::Value& deviceSpec);

}  // namespace ImageHelper

// Whether a backup may run now under the held policy's backup window. The answers never fail: a
// missing policy or a schedule that cannot be read allows the backup.
#pragma once

#include <cstdint>
#include <string>

class BackupDataManager;
class BackupPolicy;

// Hour `hour` of weekday `weekday` (0 = Sunday, the policy's local time) under the schedule text:
// "" and "{}" allow, unparsable or invalid text is logged ("failed to parse schedule content
// [%s][%s]") and allows, a schedule without a window allows.
bool isBackupWindowAllow(int weekday, int hour, const std::string& schedContent);

// The window test for now (the time seam's wall clock) in the policy's local time ("time_offset").
bool isBackupWindowAllowNow(const BackupPolicy& policy);

// The window test for now (the time seam's wall clock) in the local time of the policy that
// `manager` holds; `policyId` only names it, since the daemon holds one policy. Without a policy:
// logged ("Failed to get backup policy") and allowed. The one-argument forms ask the process's
// manager.
bool isTaskAllowedByBackupWindow(uint64_t policyId, const BackupDataManager& manager);
bool isTaskAllowedByBackupWindow(uint64_t policyId);

// Whether `manager` holds a policy.
bool isPolicyExist(const BackupDataManager& manager);
bool isPolicyExist();

// Members of the service's replies as the backup jobs read them. The service is outside input: a
// member of another JSON kind than the one expected counts as absent, with one WARNING line
// (component "running_task_backup"), instead of throwing the JSON library's error out of the job,
// which would return the event for ever. Stateless; safe on any thread; nothing throws.
#pragma once

#include <cstdint>

#include <json/value.h>

namespace backup_jobs {

// An object member of `object` (which may be of any kind); null when absent or not an object.
const Json::Value& replyObject(const Json::Value& object, const char* name);
// The reply's "data" object, as replyObject.
const Json::Value& replyData(const Json::Value& reply);

// An unsigned 64-bit member of `object` (which may be of any kind); 0 when absent or
// mistyped (a negative or fractional number, text, ...).
uint64_t replyUInt64(const Json::Value& object, const char* name);
// A boolean member; false when absent or mistyped. Numbers read as the JSON library reads them.
bool replyBool(const Json::Value& object, const char* name);

}  // namespace backup_jobs

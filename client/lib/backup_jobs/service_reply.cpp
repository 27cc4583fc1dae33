#include <korvi-daemon/backup_jobs/service_reply.h>

#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/utility/json_utils.h>

namespace backup_jobs {

namespace {

const Json::Value& absentReplyMember() {
  static const Json::Value null;
  return null;
}

// The member, or null (after the WARNING) when it is present but fails `fits`.
template <class Fits>
const Json::Value& typedReplyMember(const Json::Value& object, const char* name, const char* kind, Fits fits) {
  if (!object.isObject()) return absentReplyMember();
  const Json::Value& value = object[name];
  if (value.isNull()) return absentReplyMember();
  if (fits(value)) return value;
  BACKUP_LOG_WARN(backup_log::kRunComponent, "reply member '%s' is not %s, taken as absent: %s", name, kind,
                  JsonUtils::ToString(value).c_str());
  return absentReplyMember();
}

}  // namespace

const Json::Value& replyObject(const Json::Value& object, const char* name) {
  return typedReplyMember(object, name, "an object", [](const Json::Value& v) { return v.isObject(); });
}

const Json::Value& replyData(const Json::Value& reply) { return replyObject(reply, "data"); }

uint64_t replyUInt64(const Json::Value& object, const char* name) {
  const Json::Value& value =
      typedReplyMember(object, name, "an unsigned 64-bit number", [](const Json::Value& v) { return v.isUInt64(); });
  return value.isNull() ? 0 : value.asUInt64();
}

bool replyBool(const Json::Value& object, const char* name) {
  const Json::Value& value =
      typedReplyMember(object, name, "a boolean", [](const Json::Value& v) { return v.isBool() || v.isNumeric(); });
  return value.isNull() ? false : value.asBool();
}

}  // namespace backup_jobs

#include <korvi-ui/link/log_records.h>

#include <korvi-ui/texts/json_member.h>

#include <algorithm>

namespace korvi::ui {

QList<LogData> newLogRecords(Json::Value const& logs, uint64_t after) {
  QList<LogData> records;
  if (!logs.isArray()) return records;
  for (Json::Value const& entry : logs) {
    LogData record;
    record.id = unsignedMember(entry, "id").value_or(0);
    if (record.id <= after) continue;
    record.time = unsignedMember(entry, "time").value_or(0);
    const Json::Value type = member(entry, "type");
    if (type.isInt()) record.type = type.asInt();
    record.body = member(entry, "body");
    records.append(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](LogData const& a, LogData const& b) { return a.id < b.id; });
  return records;
}

}  // namespace korvi::ui

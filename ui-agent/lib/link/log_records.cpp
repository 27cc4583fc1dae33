#include <korvi-ui/link/log_records.h>

#include <korvi-ui/texts/json_member.h>

#include <algorithm>

namespace korvi::ui {

namespace {

uint64_t unsignedOf(Json::Value const& value) { return value.isUInt64() ? value.asUInt64() : 0; }

}  // namespace

QList<LogData> newLogRecords(Json::Value const& logs, uint64_t after) {
  QList<LogData> records;
  if (!logs.isArray()) return records;
  for (Json::Value const& entry : logs) {
    LogData record;
    record.id = unsignedOf(member(entry, "id"));
    if (record.id <= after) continue;
    record.time = unsignedOf(member(entry, "time"));
    const Json::Value type = member(entry, "type");
    if (type.isInt()) record.type = type.asInt();
    record.body = member(entry, "body");
    records.append(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](LogData const& a, LogData const& b) { return a.id < b.id; });
  return records;
}

}  // namespace korvi::ui

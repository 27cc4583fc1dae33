// The activity-log records of a status reply as the app keeps them: from "content"."logs", those newer than
// the ones already taken over, oldest first. Keeps no state; any thread; raises nothing (members of an
// unexpected shape read as missing: id and time 0, type 1000, body null).
#pragma once

#include <korvi-ui/texts/log_data.h>

#include <json/value.h>

#include <QtCore/QList>

#include <cstdint>

namespace korvi::ui {

// One record per element of `logs` (the reply's "logs" array) whose "id", read as unsigned 64 bits, is above
// `after`; sorted by id, ascending.
QList<LogData> newLogRecords(Json::Value const& logs, uint64_t after);

}  // namespace korvi::ui

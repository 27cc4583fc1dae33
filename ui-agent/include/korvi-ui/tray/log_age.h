// How long ago an activity-log record happened, as the tray's panes show it under the record.
// Keeps no state; any thread once the string table is filled; raises nothing.
#pragma once

#include <cstdint>

#include <QtCore/QString>

namespace korvi::ui {

// The age of a record made at `time` (Unix seconds) when the clock reads `now`: "Just now" under a minute,
// then whole minutes, hours or days, truncated. A time after `now` (a clock set back) also reads "Just now".
QString logAgeText(uint64_t time, uint64_t now);
// The same against the current wall clock.
QString calculateLogTime(uint64_t time);

}  // namespace korvi::ui

/*
 * Words the age of a record in minutes, hours or days, rounded down. logAgeText takes both times
 * as arguments, and calculateLogTime supplies the current clock.
 */
#include <korvi-ui/tray/log_age.h>

#include <korvi-ui/texts/str_table.h>

#include <QtCore/QDateTime>

namespace korvi::ui {

namespace St = StrTable;

QString logAgeText(uint64_t time, uint64_t now) {
  // An unsigned difference would wrap for a record stamped after now and land in the day rows.
  if (time >= now) return St::LoadStr(St::just_now);
  const uint64_t d = now - time;
  constexpr uint64_t kMinute = 60, kHour = 3600, kDay = 86400;
  if (d < kMinute) return St::LoadStr(St::just_now);
  // Exactly one unit has its own singular row: 119 seconds give 1 minute, 120 give 2 with the
  // plural row.
  if (d < 2 * kMinute) return St::LoadStr(St::min_ago).arg(d / kMinute);
  if (d < kHour) return St::LoadStr(St::mins_ago).arg(d / kMinute);
  if (d < 2 * kHour) return St::LoadStr(St::hour_ago).arg(d / kHour);
  if (d < kDay) return St::LoadStr(St::hours_ago).arg(d / kHour);
  if (d < 2 * kDay) return St::LoadStr(St::day_ago).arg(d / kDay);
  return St::LoadStr(St::days_ago).arg(d / kDay);
}

QString calculateLogTime(uint64_t time) {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // A clock before 1970 is taken as 0, so the cast cannot turn it into a huge number.
  return logAgeText(time, now < 0 ? 0 : static_cast<uint64_t>(now));
}

}  // namespace korvi::ui

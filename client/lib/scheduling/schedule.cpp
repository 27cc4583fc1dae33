#include <korvi-daemon/scheduling/schedule.h>

#include <json/value.h>

#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/exception/classes.h>

namespace Scheduling {

namespace {

constexpr int kHoursPerDay = 24;
constexpr int kMinutesPerHour = 60;
constexpr int64_t kSecondsPerDay = 24 * 3600;
// No valid schedule needs more than eight days to its next run; the bound ends the search for any
// other.
constexpr int64_t kSearchHorizon = 8 * kSecondsPerDay;
constexpr int kMaxSearchSteps = 8 * (kHoursPerDay + 2);

bool isIntegerMember(const Json::Value& object, const char* name) {
  return object.isMember(name) && object[name].isInt();
}

bool isIntegerIn(const Json::Value& object, const char* name, int low, int high) {
  if (!object.isMember(name)) return true;
  if (!object[name].isInt()) return false;
  const int value = object[name].asInt();
  return value >= low && value <= high;
}

bool isValidEventRule(const Json::Value& event) {
  if (!event.isObject() || !isIntegerMember(event, "interval") || !isIntegerMember(event, "unit")) return false;
  if (!event.isMember("types") || !event["types"].isArray()) return false;
  for (const Json::Value& type : event["types"]) {
    if (!type.isInt()) return false;
  }
  return true;
}

bool isValidTimeRule(const Json::Value& time) {
  if (!time.isObject()) return false;
  for (const char* name : {"day_choose_by", "repeat_type", "start_by"}) {
    if (!isIntegerMember(time, name)) return false;
  }
  if (!time.isMember("run_weekday") || !time["run_weekday"].isArray()) return false;
  // A run time outside the day would leave the next-run search without an answer.
  if (!isIntegerIn(time, "run_hour", 0, kHoursPerDay - 1) || !isIntegerIn(time, "run_min", 0, kMinutesPerHour - 1)) {
    return false;
  }
  if (time.isMember("backup_window")) {
    const Json::Value& window = time["backup_window"];
    if (!window.isString() || window.asString().size() != Schedule::kWindowHours) return false;
  }
  return true;
}

}  // namespace

bool Schedule::isValidParameter(const Json::Value& value) {
  if (!value.isObject() || value.empty()) return false;
  if (!value.isMember("event") && !value.isMember("time")) return false;
  if (value.isMember("event") && !isValidEventRule(value["event"])) return false;
  return !value.isMember("time") || isValidTimeRule(value["time"]);
}

Schedule Schedule::fromJson(const Json::Value& value) {
  if (!isValidParameter(value)) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "sched_content must not be null or empty");
  }
  Schedule schedule;
  if (value.isMember("events")) {
    for (const Json::Value& event : value["events"]) schedule.events_.insert(event.asInt());
  }
  if (!value.isMember("time")) return schedule;
  const Json::Value& time = value["time"];
  schedule.dayChooseBy_ = time["day_choose_by"].asInt();
  schedule.repeatType_ = time["repeat_type"].asInt();
  schedule.startBy_ = time["start_by"].asInt();
  for (const Json::Value& day : time["run_weekday"]) {
    const int weekday = day.asInt();
    // Only the seven flags exist; other numbers name no day.
    if (weekday >= SUNDAY && weekday <= SATURDAY) schedule.weekdays_[weekday] = true;
  }
  if (schedule.startBy_ == 1) {
    schedule.runHour_ = time["run_hour"].asInt();
    schedule.runMin_ = time["run_min"].asInt();
  }
  schedule.window_ = time.isMember("backup_window") ? time["backup_window"].asString() : std::string(kWindowHours, '1');
  if (time.isMember("repeat_hour")) schedule.repeatHour_ = time["repeat_hour"].asInt();
  return schedule;
}

Schedule Schedule::fromJsonString(const std::string& text) {
  Json::Value value;
  if (!JsonUtils::FromString(text, value)) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Failed to parse schedule content");
  }
  return fromJson(value);
}

bool Schedule::isScheduled() const {
  for (bool selected : weekdays_) {
    if (selected) return true;
  }
  return false;
}

bool Schedule::isTriggered(const struct tm& local) const {
  if (local.tm_wday < SUNDAY || local.tm_wday > SATURDAY || !weekdays_[local.tm_wday]) return false;
  return local.tm_hour == runHour_ && local.tm_min == runMin_;
}

bool Schedule::checkBackupWindowAllow(int weekday, int hour) const {
  if (window_.size() != kWindowHours) return true;
  const int64_t hours = static_cast<int64_t>(kWindowHours);
  int64_t position = (static_cast<int64_t>(weekday) * kHoursPerDay + hour) % hours;
  if (position < 0) position += hours;
  return window_[static_cast<size_t>(position)] != '0';
}

struct tm breakDownUtc(int64_t local) {
  const time_t seconds = static_cast<time_t>(local);
  struct tm calendar {};
  ::gmtime_r(&seconds, &calendar);
  return calendar;
}

int64_t getNextScheduleTimestamp(const Schedule& schedule, int64_t now, int offset) {
  if (!schedule.isScheduled()) return 0;
  const int64_t local = now + offset;
  struct tm calendar = breakDownUtc(local);
  calendar.tm_hour = schedule.runOnHour();
  calendar.tm_min = schedule.runOnMin();
  calendar.tm_sec = 0;
  const int step = schedule.repeatType() == 1 ? kHoursPerDay : 1;
  for (int i = 0; i < kMaxSearchSteps; ++i) {
    // timegm normalises the fields in place: overflowing hours carry into the following days and
    // the weekday is that of the normalised date.
    const int64_t candidate = ::timegm(&calendar);
    if (candidate > local + kSearchHorizon) break;
    if (!schedule.runOn(static_cast<Schedule::WeekDays>(calendar.tm_wday))) {
      calendar.tm_hour = schedule.runOnHour() + kHoursPerDay;
      calendar.tm_min = schedule.runOnMin();
    } else if (calendar.tm_hour < schedule.runOnHour()) {
      // The hourly steps crossed midnight.
      calendar.tm_hour = schedule.runOnHour();
    } else if (candidate > local) {
      return candidate - offset;
    } else {
      calendar.tm_hour += step;
    }
  }
  return 0;
}

std::string formatLocalTime(int64_t time, std::string format) {
  const time_t seconds = static_cast<time_t>(time);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  char text[50];
  const size_t length = ::strftime(text, sizeof(text), format.c_str(), &local);
  return std::string(text, length);
}

}  // namespace Scheduling

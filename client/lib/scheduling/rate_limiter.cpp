/*
 * Works out the upload limit for each minute of the day from two JSON settings, one from the
 * server and one from the user. Each setting becomes a day table, a list of steps sorted by minute
 * in which a rate holds until the next step, and merging keeps the stricter rate at each point. A
 * setting that is missing or lacks its type is replaced by a default, so the callers of the
 * getters get an object with "bandwidth_type" either way.
 */
#include <korvi-daemon/scheduling/rate_limiter.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <tolvkit/log/log.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/json_text.h>

namespace AgentBackup {

namespace {

constexpr int kMinutesPerDay = 1440;
constexpr int64_t kNoLimit = tolvkit::RateLimiter::UNLIMIT_RATE;

Json::Value noLimitSetting() {
  Json::Value setting(Json::objectValue);
  setting["bandwidth_type"] = 0;
  return setting;
}

// The 07:00 to 23:00 range and the rate of 20 are only preset values: type 0 means they limit
// nothing until the type becomes 1.
const Json::Value& defaultClientSetting() {
  static const Json::Value setting = [] {
    Json::Value value(Json::objectValue);
    value["bandwidth_end_time"] = "23:00";
    value["bandwidth_limit_range"] = true;
    value["bandwidth_rate"] = 20;
    value["bandwidth_start_time"] = "07:00";
    value["bandwidth_type"] = 0;
    return value;
  }();
  return setting;
}

// kNoLimit is a marker, not a rate, so it must not enter a plain comparison: it is never stricter,
// and any real rate is stricter than it.
bool isStricter(int64_t rate, int64_t than) { return rate != kNoLimit && (than == kNoLimit || rate < than); }

}  // namespace

// A queued backup's own policy goes before the held one. If that policy has an empty bandwidth
// text the result is "no limit"; the held policy is not asked as a second choice.
Json::Value RateLimiter::getServerTimeRate() {
  std::string text;
  BackupRestoreEvent event;
  BackupPolicy policy;
  if (BackupRestoreEventList::getInstance().findBackupEvent(event)) {
    text = event.policy.bandwidth;
  } else if (BackupDataManager::getInstance().getBackupPolicy(policy) == 0) {
    text = policy.bandwidth;
  }
  if (text.empty()) return noLimitSetting();
  Json::Value setting = Helper::fromJsonString(text);
  // The object check has to come first, because isMember may only be called on an object or null.
  if (!setting.isObject() || !setting.isMember("bandwidth_type")) {
    TOLV_LOG_INFO("found error when parsing bandwidth config '%s'\n", text.c_str());
    return noLimitSetting();
  }
  return setting;
}

Json::Value RateLimiter::getClientTimeRate() {
  std::string text;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_BANDWIDTH, text) < 0 || text.empty()) {
    text = Helper::toJsonString(defaultClientSetting());
  }
  Json::Value setting = Helper::fromJsonString(text);
  if (!setting.isObject() || !setting.isMember("bandwidth_type")) {
    TOLV_LOG_INFO("found error when parsing bandwidth config '%s'\n", text.c_str());
    return defaultClientSetting();
  }
  return setting;
}

// Stores the setting as given, without checking it; getClientTimeRate falls back to the defaults
// when the stored text has no type.
int RateLimiter::setClientTimeRate(const Json::Value& setting) {
  const int rc = Cache::KVService::getInstance().set(Cache::KVService::KEY_BANDWIDTH, Helper::toJsonString(setting));
  return rc < 0 ? -1 : 0;
}

// Expects "HH:MM", so "23:00" gives 1380. Text of another length or without digits in the four
// places gives 0, the same as midnight, and "24:00" wraps to 0 as well. The separator itself is
// not checked.
int RateLimiter::parseMinuteOfDay(const std::string& text) {
  if (text.size() != 5) return 0;
  const auto digits = [&text](size_t at) { return std::isdigit(static_cast<unsigned char>(text[at])) != 0; };
  if (!digits(0) || !digits(1) || !digits(3) || !digits(4)) return 0;
  const int hours = std::stoi(text.substr(0, 2));
  const int minutes = std::stoi(text.substr(3, 2));
  return (hours * 60 + minutes) % kMinutesPerDay;
}

int64_t RateLimiter::limitedRate(const Json::Value& setting) {
  const Json::Value& rate = setting["bandwidth_rate"];
  const double megabits = rate.isNumeric() ? rate.asDouble() : 0;
  // Megabits to whole bytes: 20 becomes 20 x 1000000 / 8 = 2500000. The check below is written as
  // a negation so that NaN fails it too, and the upper bound keeps the final cast within range.
  const double bytes = std::trunc(megabits * 1000000.0 / 8.0);
  // Rates of zero or less would stall every upload; rates past 64 bits cannot be represented.
  if (!(bytes >= 1) || bytes >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    TOLV_LOG_INFO("bandwidth rate '%s' is not a usable limit, uploads are not limited\n",
                  Helper::toJsonString(rate).c_str());
    return kNoLimit;
  }
  return static_cast<int64_t>(bytes);
}

RateLimiter::DayTable RateLimiter::convertToTimeRate(const Json::Value& setting) {
  const Json::Value& type = setting["bandwidth_type"];
  if (!type.isIntegral() || type.asInt64() != 1) return {{0, kNoLimit}};
  const int64_t rate = limitedRate(setting);
  const Json::Value& range = setting["bandwidth_limit_range"];
  if (!range.isBool() || !range.asBool()) return {{0, rate}};
  const Json::Value& startText = setting["bandwidth_start_time"];
  const Json::Value& endText = setting["bandwidth_end_time"];
  const int start = parseMinuteOfDay(startText.isString() ? startText.asString() : "");
  const int end = parseMinuteOfDay(endText.isString() ? endText.asString() : "");
  // Equal ends span no time, so nothing is limited. Two missing times both read as 0 and end here
  // as well.
  if (start == end) return {{0, kNoLimit}};

  // The set sorts the points and drops duplicates, so a range that touches midnight gives two
  // steps instead of three.
  const std::set<int> points{0, start, end};
  // Tells whether the limit holds at minute 0: it starts there or runs over midnight. From then on
  // each point flips the state. For 23:00 to 07:00 the points 0, 420 and 1380 give limited, free,
  // limited. An end of 00:00 is no overrun, so that day starts free.
  bool limited = start == 0 || (end < start && end != 0);
  DayTable table;
  for (int point : points) {
    table.push_back({point, limited ? rate : kNoLimit});
    limited = !limited;
  }
  return table;
}

// Walks both tables at once, going to the earliest step not yet taken and remembering the rate in
// force on each side. Each pass moves at least one cursor, which ends the loop.
RateLimiter::DayTable RateLimiter::mergeTimeRate(const Json::Value& server, const Json::Value& user) {
  const DayTable tables[] = {convertToTimeRate(server), convertToTimeRate(user)};
  size_t cursors[] = {0, 0};
  int64_t current[] = {kNoLimit, kNoLimit};
  const auto allReachEnd = [&] { return cursors[0] >= tables[0].size() && cursors[1] >= tables[1].size(); };
  DayTable merged;
  while (!allReachEnd()) {
    int minute = kMinutesPerDay;
    for (size_t i = 0; i < 2; ++i) {
      if (cursors[i] < tables[i].size()) minute = std::min(minute, tables[i][cursors[i]].time);
    }
    // Both tables may step at the same minute, as they do at 0, and are then moved together so
    // that the minute yields one merged step.
    for (size_t i = 0; i < 2; ++i) {
      if (cursors[i] < tables[i].size() && tables[i][cursors[i]].time == minute) {
        current[i] = tables[i][cursors[i]].rate;
        ++cursors[i];
      }
    }
    const int64_t strictest = isStricter(current[1], current[0]) ? current[1] : current[0];
    // A step is written only when the strictest rate changes, so neighbouring steps never carry
    // the same rate.
    if (merged.empty() || merged.back().rate != strictest) merged.push_back({minute, strictest});
  }
  return merged;
}

RateLimiter::DayTable RateLimiter::getMergedTimeRate() {
  return mergeTimeRate(getServerTimeRate(), getClientTimeRate());
}

}  // namespace AgentBackup

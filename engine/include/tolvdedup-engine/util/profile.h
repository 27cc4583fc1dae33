// Timing statistics of an engine worker: total time and number of occurrences
// of 22 fixed activities of the stage thread pools and the worker session.
// Pools add their profiles together; the total is dumped when a session closes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/tool_timer.h>
#include <tolvkit/path/path.h>

namespace DedupEngine::Utils {

class Profile {
 public:
  enum IDX : int {
    IDX_BEGIN = 0,
    IDX_SEND_JOB = 1,
    IDX_WAIT_QUEUE_AVAIL = 2,
    IDX_EXEC_MODULE = 3,
    IDX_PRE_EXEC_MODULE = 4,
    IDX_POST_EXEC_MODULE = 5,
    IDX_DISPATCH = 6,
    IDX_UPDATE_STATUS = 7,
    IDX_ENQUEUE = 8,
    IDX_ENQUEUE_WAIT_AVAIL = 9,
    IDX_WAIT_JOBDONE = 10,
    MSG_READ_LEN = 11,
    MSG_READ_DATA = 12,
    MSG_SERVER_BACKUP_CB = 13,
    MSG_SERVER_READ_SOCKET_AND_WAIT = 14,
    MSG_SERVER_TOTAL = 15,
    MSG_SERVER_RAW_SPLIT_RESET = 16,
    MSG_SERVER_RAW_SPLIT_PUSH_INTO_LIST = 17,
    MSG_READ_DESERIALIZE_DATA = 18,
    MSG_READ_DESERIALIZE_LEN = 19,
    MSG_SEND_WRITE = 20,
    MSG_GENERATE_DATA = 21,
  };
  static constexpr int IDX_COUNT = 22;
  using TimePoint = std::chrono::steady_clock::time_point;

  // The name of an activity, e.g. "IDX_SEND_JOB"; the timer's title and dump key.
  static const char* toStr(IDX idx);

  Profile();
  // The copy has timers of its own, each with its own lock.
  Profile(const Profile& other);
  Profile& operator=(const Profile&) = delete;
  ~Profile();

  bool start(IDX idx);
  bool end(IDX idx);
  // The current steady-clock time into `at`; no timer is touched.
  void start(IDX idx, TimePoint& at);
  // Adds the interval from `from` to `to` to timer idx, without state checks.
  void end(IDX idx, TimePoint from, TimePoint to);
  // Adds the other profile's totals (unguarded; `other` may be this profile).
  void add(const Profile& other);

  const ToolTimer& timer(IDX idx) const;

  // The text form: "{", then per timer with time, in index
  // order and comma-separated, "\n\t \"NAME\": S.UUUUUU, counts: N", then "\n}\n".
  std::string text() const;
  // Replaces `path` with the text form.
  // The file appears whole or not at all; open and write errors are raised.
  void dump(const tolvkit::Path& path) const;

 private:
  std::vector<ToolTimer> timers_;  // IDX_COUNT, by index
};

}  // namespace DedupEngine::Utils

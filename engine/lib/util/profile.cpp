#include <tolvdedup-engine/util/profile.h>

#include <fcntl.h>

#include <string>

#include <tolvkit/fmt/string.h>
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>
#include <tolvkit/time/time.h>

namespace DedupEngine::Utils {

namespace {

const char* const kNames[Profile::IDX_COUNT] = {
    "IDX_BEGIN",
    "IDX_SEND_JOB",
    "IDX_WAIT_QUEUE_AVAIL",
    "IDX_EXEC_MODULE",
    "IDX_PRE_EXEC_MODULE",
    "IDX_POST_EXEC_MODULE",
    "IDX_DISPATCH",
    "IDX_UPDATE_STATUS",
    "IDX_ENQUEUE",
    "IDX_ENQUEUE_WAIT_AVAIL",
    "IDX_WAIT_JOBDONE",
    "MSG_READ_LEN",
    "MSG_READ_DATA",
    "MSG_SERVER_BACKUP_CB",
    "MSG_SERVER_READ_SOCKET_AND_WAIT",
    "MSG_SERVER_TOTAL",
    "MSG_SERVER_RAW_SPLIT_RESET",
    "MSG_SERVER_RAW_SPLIT_PUSH_INTO_LIST",
    "MSG_READ_DESERIALIZE_DATA",
    "MSG_READ_DESERIALIZE_LEN",
    "MSG_SEND_WRITE",
    "MSG_GENERATE_DATA",
};

}  // namespace

const char* Profile::toStr(IDX idx) { return kNames[idx]; }

Profile::Profile() {
  timers_.reserve(IDX_COUNT);
  for (int i = 0; i < IDX_COUNT; ++i) timers_.emplace_back(kNames[i]);
}

Profile::Profile(const Profile& other) = default;

Profile::~Profile() = default;

bool Profile::start(IDX idx) { return timers_[idx].start(); }

bool Profile::end(IDX idx) { return timers_[idx].end(); }

void Profile::start(IDX, TimePoint& at) {
  // Through the time seam, like the timers themselves.
  const timespec now = tolvkit::getSteadyTimestamp();
  at = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(now.tv_sec) +
                                                                 std::chrono::nanoseconds(now.tv_nsec)));
}

void Profile::end(IDX idx, TimePoint from, TimePoint to) {
  timers_[idx].addInterval(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000);
}

void Profile::add(const Profile& other) {
  for (int i = 0; i < IDX_COUNT; ++i) timers_[i].add(other.timers_[i]);
}

const ToolTimer& Profile::timer(IDX idx) const { return timers_[idx]; }

std::string Profile::text() const {
  std::string text = "{";
  bool first = true;
  for (const ToolTimer& timer : timers_) {
    const long long micros = timer.accumulatedMicros();
    if (micros <= 0) continue;
    if (!first) text += ",";
    first = false;
    text += tolvkit::fmt::sprintf("\n\t \"%s\": %lld.%06lld, counts: %lld", timer.title().c_str(), micros / 1000000,
                                  micros % 1000000, static_cast<long long>(timer.count()));
  }
  text += "\n}\n";
  return text;
}

void Profile::dump(const tolvkit::Path& path) const {
  const std::string text = this->text();
  // A new file replaces the old one whole: no tail of a longer earlier dump stays.
  tolvkit::ScopedAtomicFd file(path, O_WRONLY | O_CREAT | O_TRUNC);
  file.write(text.data(), text.size());
}

}  // namespace DedupEngine::Utils

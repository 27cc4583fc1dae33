#include <tolvdedup-engine/util/tool_timer.h>

#include <tolvkit/log/log.h>

namespace DedupEngine::Utils {

ToolTimer::ToolTimer(const std::string& title) : title_(title) { interval_.setMessage(title); }

ToolTimer::ToolTimer(const ToolTimer& other)
    : interval_(other.interval_),
      state_(other.state_),
      accMicros_(other.accMicros_),
      title_(other.title_),
      count_(other.count_) {}

bool ToolTimer::start() {
  if (state_ == kRunning) {
    TOLV_LOG_ERROR(
        "Timer Warning: the timer (for %s) has been started without End(); the current restart will reset the "
        "timer.",
        title_.c_str());
    interval_ = tolvkit::ToolTimer();
    interval_.setMessage(title_);
    interval_.start();
    return false;
  }
  interval_.start();
  state_ = kRunning;
  return true;
}

bool ToolTimer::end() {
  if (state_ != kRunning) {
    TOLV_LOG_DEBUG("Timer Warning: the timer (for %s) has NOT been started reset the timer", title_.c_str());
    return false;
  }
  int64_t seconds = 0;
  int64_t micros = 0;
  interval_.end(seconds, micros);
  addInterval(seconds * 1000000 + micros);
  state_ = kStopped;
  return true;
}

void ToolTimer::addInterval(int64_t micros) {
  std::lock_guard<std::mutex> guard(lock_);
  accMicros_ += micros;
  ++count_;
}

void ToolTimer::add(const ToolTimer& other) {
  accMicros_ += other.accMicros_;
  count_ += other.count_;
}

}  // namespace DedupEngine::Utils

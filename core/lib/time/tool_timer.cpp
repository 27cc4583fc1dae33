#include <tolvkit/time/tool_timer.h>

#include <cstdio>

#include <tolvkit/exception/exception.h>
#include <tolvkit/time/time.h>

namespace tolvkit {

namespace {

int64_t steadyNanos() {
  const timespec now = getSteadyTimestamp();
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

void ToolTimer::start() {
  if (state_ == kRunning) {
    TOLV_THROW(exception::Exception,
               "Timer Warning: the timer (for %s) has been started without End(); the current "
               "restart will reset the timer.",
               title_.c_str());
  }
  start_ns_ = steadyNanos();
  state_ = kRunning;
}

void ToolTimer::end() {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  end(seconds, microseconds);
}

void ToolTimer::end(int64_t& seconds, int64_t& microseconds) {
  if (state_ != kRunning) {
    TOLV_THROW(exception::Exception, "Timer Warning: the timer (for %s) has NOT been started reset the timer",
               title_.c_str());
  }
  const int64_t elapsed = steadyNanos() - start_ns_;
  acc_us_ += elapsed / 1000;
  ++count_;
  seconds = elapsed / 1000000000LL;
  microseconds = elapsed / 1000 - seconds * 1000000LL;
  state_ = kStopped;
}

void ToolTimer::resetAcc() {
  acc_us_ = 0;
  count_ = 0;
}

int ToolTimer::getAcc(int64_t& seconds, int64_t& microseconds, int& count) const {
  getAcc(seconds, microseconds);
  count = count_;
  return count_;
}

void ToolTimer::getAcc(int64_t& seconds, int64_t& microseconds) const {
  seconds = acc_us_ / 1000000LL;
  microseconds = acc_us_ - seconds * 1000000LL;
}

std::pair<int64_t, int64_t> ToolTimer::getAcc() const {
  std::pair<int64_t, int64_t> acc;
  getAcc(acc.first, acc.second);
  return acc;
}

double ToolTimer::getAccVal() const {
  const auto [seconds, microseconds] = getAcc();
  return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0;
}

std::string ToolTimer::getMessage() const {
  const auto [seconds, microseconds] = getAcc();
  char buffer[256];
  const int length =
      std::snprintf(buffer, sizeof(buffer), "%s's time cost: %llu.%06llu seconds", title_.c_str(),
                    static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(microseconds));
  if (length < 0) return std::string();
  return std::string(buffer,
                     static_cast<size_t>(length) < sizeof(buffer) ? static_cast<size_t>(length) : sizeof(buffer) - 1);
}

ToolTimer& ToolTimer::operator+=(const ToolTimer& other) {
  acc_us_ += other.acc_us_;
  count_ += other.count_;
  return *this;
}

}  // namespace tolvkit

// A stopwatch over the steady clock that sums the length of its intervals.
//
// start() and end() alternate: end() on a timer that is not running, and
// start() on one that is, raise the base Exception. A timer belongs to one
// thread at a time; combine the timers of several threads with operator+=.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tolvkit {

class ToolTimer {
 public:
  ToolTimer() = default;

  // Starts an interval. On a running timer it raises and the timer keeps
  // running from its first start.
  void start();
  // Ends the interval; the outputs receive its length (whole seconds, then the
  // remaining microseconds).
  void end();
  void end(int64_t& seconds, int64_t& microseconds);

  // Forgets the accumulated time and interval count; a running interval goes on.
  void resetAcc();
  // Accumulated time as whole seconds plus remaining microseconds.
  int getAcc(int64_t& seconds, int64_t& microseconds, int& count) const;
  void getAcc(int64_t& seconds, int64_t& microseconds) const;
  std::pair<int64_t, int64_t> getAcc() const;
  double getAccVal() const;

  // "<title>'s time cost: <s>.<6-digit us> seconds", cut to 255 bytes.
  std::string getMessage() const;
  void setMessage(const std::string& title) { title_ = title; }
  std::string getMessageTitle() const { return title_; }

  // Adds the other timer's accumulated time and interval count.
  ToolTimer& operator+=(const ToolTimer& other);

 private:
  enum State : uint8_t { kNeverStarted = 0, kRunning = 1, kStopped = 2 };

  int64_t start_ns_ = 0;
  uint8_t state_ = kNeverStarted;
  int64_t acc_us_ = 0;
  int32_t count_ = 0;
  std::string title_;
};

}  // namespace tolvkit

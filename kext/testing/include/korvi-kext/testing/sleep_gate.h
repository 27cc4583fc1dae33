// Holds one thread at its next device poll (IOSleep) until released, so that a test can order what two threads
// do without timing. Installs the shim's sleep hook for its lifetime; one gate at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace korvi::kext::testing {

class SleepGate {
 public:
  SleepGate();
  ~SleepGate();
  SleepGate(const SleepGate&) = delete;
  SleepGate& operator=(const SleepGate&) = delete;

  // The thread whose next sleep blocks until release().
  void hold(std::thread::id thread);
  // Waits (eventually) until the held thread sits in the gate; false when it never came.
  bool waitUntilHeld();
  void release();
  // Whether `thread` has slept at a poll since the gate was made.
  bool hasSlept(std::thread::id thread);

 private:
  static void onSleep(uint32_t milliseconds);
  void arrive();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id held_;
  bool holding_ = false;
  bool inside_ = false;
  std::set<std::thread::id> sleepers_;
};

}  // namespace korvi::kext::testing

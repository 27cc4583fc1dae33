// The daemon's five wake-up signals, each a mutex with a condition variable. A signal carries no
// state: a notify that finds no waiter is lost, and every wait ends by itself after its time-out
// (1 s; 60 s for the backup window), so a waiter re-checks its own condition (a queue, a flag)
// at least that often. Thread-safe; a wait takes only its own signal's mutex, so it may be
// called while holding any other lock except that one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class ThreadCommunicator {
 public:
  // The process-wide signals, created on first use and never destroyed before exit.
  static ThreadCommunicator& getInstance();

  ThreadCommunicator() = default;
  ThreadCommunicator(const ThreadCommunicator&) = delete;
  ThreadCommunicator& operator=(const ThreadCommunicator&) = delete;

  // Each wait returns on its notify, after its time-out or spuriously; the caller cannot tell.
  void waitForEvent();
  void waitForPullEvent();
  void waitForNewLog();
  void waitForDoneEvent();
  // `stop`, when given, is read under the signal's mutex before waiting: the wait returns at once
  // once it holds, and a stop raised before notifyAllThreads is never slept through (this wait is
  // long). `stop` must not take a lock that a caller of notifyAllThreads holds.
  void waitForCheckBackupWindowEvent(const std::function<bool()>& stop = {});

  // Each wakes at most one waiter of its signal.
  void notifyNewEvent();
  void notifyNewLongPoll();
  void notifyNewLog();
  void notifyDoneEvent();
  void notifyCheckBackupWindowEvent();

  // Wakes every waiter of every signal, so that threads re-check the abort flag at once; takes each
  // signal's mutex in turn, so that a waiter's `stop` read before it is not left waiting.
  void notifyAllThreads();

 private:
  class Signal {
   public:
    explicit Signal(std::chrono::seconds timeout) : timeout_(timeout) {}
    void wait(const std::function<bool()>& stop = {});
    void notifyOne() { condition_.notify_one(); }
    void notifyAll();

   private:
    const std::chrono::seconds timeout_;
    std::mutex mutex_;
    std::condition_variable condition_;
  };

  Signal newEvent_{std::chrono::seconds(1)};
  Signal pullEvent_{std::chrono::seconds(1)};
  Signal newLog_{std::chrono::seconds(1)};
  Signal doneEvent_{std::chrono::seconds(1)};
  Signal backupWindow_{std::chrono::seconds(60)};
};

// The notifier's application: its main thread runs until something asks it to quit, as the
// application's main loop does on macOS.
//
// Thread-safe: terminate() may be called from any thread, before or during run().
#pragma once

#include <condition_variable>
#include <mutex>

namespace korvi::notifier {

class NotifierApp {
 public:
  // Returns once terminate() was called.
  void run() {
    std::unique_lock<std::mutex> guard(mutex_);
    ended_.wait(guard, [this] { return quit_; });
  }

  void terminate() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    ended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool quit_ = false;
};

}  // namespace korvi::notifier

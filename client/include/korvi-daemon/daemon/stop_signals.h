// The daemon's stop signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM): each only asks the main loop to
// end. They are blocked in the thread that makes this object and so in every thread it starts
// afterwards (threads inherit the mask), and opened to it only while it waits for a client, so a
// stop never lands in a worker thread and never interrupts a request being served. SIGPIPE is
// caught and dropped, so that writing to a client that left fails as EPIPE.
//
// One object per process, made by the main thread before it starts any other thread and ended by
// that thread; it puts back the actions and the mask it changed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace tolvkit::process {
class ScopedSigAction;
}  // namespace tolvkit::process

namespace KorviDaemon {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once a stop signal arrived.
  bool stopRequested() const { return stop_.load(); }

  // Runs `wait` with the stop signals open to the calling thread and returns its result; false
  // without running it when a stop was already asked. A signal during `wait` interrupts the
  // system call it is in (no restart).
  bool waitOpen(const std::function<bool()>& wait);

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");
  std::atomic<bool> stop_{false};
  std::unique_ptr<tolvkit::process::ScopedSigAction> actions_;
  std::unique_ptr<tolvkit::process::ScopedSigAction> pipe_;
  std::unique_ptr<tolvkit::process::ScopedSigAction> mask_;
};

}  // namespace KorviDaemon

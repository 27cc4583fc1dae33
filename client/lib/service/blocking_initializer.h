// The start-up steps that may block for long, run on a thread of their own beside the main loop:
// the wait for the first sign-in, the kernel-extension load, the Full Disk Access reminder, the
// forced agent update and, last, the start of the worker threads.
//
// Thread-safety: run() executes on the blocking-initialise thread; stop() may be called from any
// other thread, any number of times. Nothing throws out of run().
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class BlockingInitializer {
 public:
  // Replaceable steps (tests); an empty one takes the daemon's own.
  struct Steps {
    std::function<void()> updateAgent;   // AgentUpdater().updateAgent(false)
    std::function<void()> startWorkers;  // ThreadManager::getInstance().startAll()
  };

  explicit BlockingInitializer(std::string workingSpace, Steps steps = {});
  BlockingInitializer(const BlockingInitializer&) = delete;
  BlockingInitializer& operator=(const BlockingInitializer&) = delete;

  // The thread body. Without a stored connection, first waits until `authCheck` exists in the
  // working space, a connection is stored (checked each second on the time seam) or the service
  // aborts; then resets the notification queue, loads the kernel extension, marks its preparation
  // complete, asks for Full Disk Access when needed, runs the forced update when connected and
  // starts the workers. Once stop() has been called it starts nothing more.
  void run();
  // Ends a wait at its next check and keeps the workers from starting; when it returns, a start of
  // the workers that was under way has finished, and none follows.
  void stop();

  // Chooses, copies when needed and loads the kernel-extension bundle; failures are logged and a
  // failed load is notified (type 12).
  void loadKext();
  // Whether the system database holds a connection.
  static bool checkConnection();

 private:
  // True when the sequence may go on (sign-in seen or service aborting), false when stopped.
  bool waitingPreAuth();
  void forceAgentUpdateBeforeAllThreadStart();

  std::string workingSpace_;
  Steps steps_;
  std::atomic<bool> stopped_{false};
  std::mutex startMutex_;  // orders the workers' start against stop()
};

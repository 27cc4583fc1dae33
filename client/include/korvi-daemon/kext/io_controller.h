// The owner of the kernel-extension connection. So far it holds what start-up learns of the
// extension and the privilege requests report: which bundle is in use and whether the start-up
// preparation has finished. Thread-safe: every member takes the controller's mutex.
#pragma once

#include <mutex>
#include <string>

class IOController {
 public:
  // The process-wide controller, created on first use.
  static IOController& getInstance();

  IOController() = default;
  IOController(const IOController&) = delete;
  IOController& operator=(const IOController&) = delete;

  // The bundle identifier of the kernel extension in use; "" while none is loaded.
  std::string getLoadedKext();
  void setLoadedKext(const std::string& bundleId);
  // Whether the start-up preparation of the kernel extension has finished.
  bool isPrepareComplete();
  void setPrepareComplete(bool complete = true);

 private:
  std::mutex mutex_;
  std::string loadedKext_;
  bool prepareComplete_ = false;
};

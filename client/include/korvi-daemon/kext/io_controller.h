// The owner of the kernel-extension connection. So far it loads the extension (through
// Platform::currentKernelExtension) and holds what start-up learns of it and the privilege requests
// report: which bundle is in use and whether the start-up preparation has finished. Thread-safe:
// every member takes the controller's mutex.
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

  // Loads the bundle `bundleId` at `bundlePath` unless the system lists it already, and records it
  // as the extension in use: 0, or -1 when it is not loaded afterwards. One try, no retry.
  int prepareKext(const std::string& bundleId, const std::string& bundlePath);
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

// Removes the devices the extension still lists from an earlier run that the daemon does not track;
// 0, or -1 (logged).
int removeUntrackDevice(const std::string& workingSpace);

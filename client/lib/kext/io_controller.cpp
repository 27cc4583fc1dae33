#include <korvi-daemon/kext/io_controller.h>

#include <korvi-daemon/platform/kernel_extension.h>

IOController& IOController::getInstance() {
  static IOController controller;
  return controller;
}

std::string IOController::getLoadedKext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadedKext_;
}

void IOController::setLoadedKext(const std::string& bundleId) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadedKext_ = bundleId;
}

bool IOController::isPrepareComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  return prepareComplete_;
}

void IOController::setPrepareComplete(bool complete) {
  std::lock_guard<std::mutex> lock(mutex_);
  prepareComplete_ = complete;
}

int IOController::prepareKext(const std::string& bundleId, const std::string& bundlePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Platform::currentKernelExtension().prepare(bundleId, bundlePath) != 0) return -1;
  loadedKext_ = bundleId;
  return 0;
}

int removeUntrackDevice(const std::string& workingSpace) {
  return Platform::currentKernelExtension().removeUntrackedDevices(workingSpace);
}

#include <korvi-daemon/kext/io_controller.h>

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

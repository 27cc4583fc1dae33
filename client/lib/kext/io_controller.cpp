#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <tolvkit/time/time.h>

#include "kext_log.h"

namespace {

// Bytes a read answer is padded to, so that it crosses as a memory descriptor.
constexpr uint64_t kReadResponseBytes = 8192;

// Loading waits for the extension's service to answer; none of these tools takes longer when sound.
constexpr int kToolSeconds = 120;

CmdResult runTool(const std::vector<std::string>& argv) {
  CmdRunner runner;
  return runner.executor.executeCmd(Command::program(argv), 1, kToolSeconds, true, true);
}

}  // namespace

IOController& IOController::getInstance() {
  static IOController controller;
  return controller;
}

IOController::~IOController() {
  if (running_) close();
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

bool IOController::isKextLoadedLocked(const std::string& bundleId) {
  const CmdResult result = runTool({"kextstat"});
  if (result.exitCode != 0) {
    KEXT_LOG_ERROR("'%s' failed with %d", "kextstat", result.exitCode);
    return false;
  }
  // The version in parentheses follows the identifier, so the first generation never matches the second.
  if (result.output.find(bundleId + " (") == std::string::npos) return false;
  loadedKext_ = bundleId;
  KEXT_LOG_INFO("kext '%s' match and already load", bundleId.c_str());
  return true;
}

int IOController::prepareKext(const std::string& bundleId, const std::string& bundlePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isKextLoadedLocked(bundleId)) return 0;
  KEXT_LOG_INFO("try load kext....");
  const std::string line = "kextload '" + bundlePath + "'";
  // The path travels as an argument of its own: no shell reads it.
  const CmdResult result = runTool({"kextload", bundlePath});
  if (result.exitCode != 0) {
    KEXT_LOG_ERROR("'%s' failed with %d", line.c_str(), result.exitCode);
    return -1;
  }
  KEXT_LOG_INFO("after load kext success, check loaded version again..");
  return isKextLoadedLocked(bundleId) ? 0 : -1;
}

int IOController::init(const std::string& basePath, bool startLoggers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    KEXT_LOG_INFO("iocontroller is already init");
    return 0;
  }
  if (!connection_.open(loadedKext_)) {
    KEXT_LOG_ERROR("Cannot init IOConnect\n");
    return -1;
  }
  loggersStarted_ = startLoggers;
  running_ = true;
  if (startLoggers) {
    kernelLogger_.init();
    requestLogger_.init();
    kernelLogger_.setLogPath(basePath + "/log/" + KernelLogger::kFileName);
    requestLogger_.setLogPath(basePath + "/log/" + KernelRequestLogger::kFileName);
    kernelLoggerTask_ = std::async(std::launch::async, [this] { kernelLogger_.run(&connection_); });
    requestLoggerTask_ = std::async(std::launch::async, [this] { requestLogger_.run(&connection_); });
  }
  KEXT_LOG_INFO("IOController init done");
  return 0;
}

int IOController::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) {
    KEXT_LOG_INFO("iocontroller already close");
    return 0;
  }
  for (auto& [id, device] : devices_) {
    if (!device->isRemove()) connection_.removeDevice(id);
  }
  devices_.clear();
  names_.clear();
  running_ = false;
  if (loggersStarted_) {
    KEXT_LOG_INFO("close logger thread");
    kernelLogger_.setAbort(true);
    requestLogger_.setAbort(true);
    while (kernelLoggerTask_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      KEXT_LOG_INFO("kernel log not end yet, wait...");
      tolvkit::msleep(200);
    }
    while (requestLoggerTask_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      KEXT_LOG_INFO("kernel request log not end yet, wait...");
      tolvkit::msleep(200);
    }
    kernelLoggerTask_ = {};
    requestLoggerTask_ = {};
    loggersStarted_ = false;
  }
  KEXT_LOG_INFO("close kext");
  if (connection_.close() < 0) return -1;
  KEXT_LOG_INFO("IOController close done");
  return 0;
}

void IOController::nameUniquely(KextDevice& device) {
  // Disks are found again by their media name, the time of day they were made: two made within one second, or
  // one left from an earlier run, must not share it.
  std::set<std::string> taken;
  for (const auto& [id, other] : devices_) taken.insert(other->getMediaName());
  std::vector<DeviceInfoStruct> listed;
  connection_.listDevices(listed);
  for (const DeviceInfoStruct& info : listed)
    taken.insert(std::string(info.name, strnlen(info.name, sizeof(info.name))));
  const std::string base = device.getMediaName();
  std::string name = base;
  for (int n = 1; taken.count(name) != 0; ++n) name = base + "-" + std::to_string(n);
  device.setMediaName(name);
}

int IOController::publish(std::unique_ptr<KextDevice> device, const std::string& name, bool writeProtect) {
  nameUniquely(*device);
  if (connection_.addDevice(device.get(), loadedKext_, writeProtect) != 0) {
    KEXT_LOG_ERROR("add device failed");
    return -1;
  }
  const int id = device->getDeviceId();
  devices_[id] = std::move(device);
  names_[id] = name;
  return id;
}

int IOController::addDevice(const std::string& name, uint64_t size, const std::string& folder, bool cbt,
                            const std::vector<std::pair<uint64_t, uint64_t>>& intervals, bool writeProtect) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loadedKext_ == IOConnect::kBundleV1 && writeProtect) {
    KEXT_LOG_ERROR("write_protection not support..");
    return -1;
  }
  std::string version;
  const CmdResult product = runTool({"sysctl", "-n", "kern.osproductversion"});
  if (product.exitCode != 0) {
    KEXT_LOG_ERROR("get kern.osproductversion failed");
  } else {
    version = product.output.substr(0, product.output.find('\n'));
  }
  auto device = std::make_unique<KextDevice>();
  if (cbt) {
    if (device->initializeCbt(folder, size) < 0) {
      KEXT_LOG_ERROR("device init resume cache version failed\n");
      return -1;
    }
  } else {
    if (device->initialize(folder, size) < 0) {
      KEXT_LOG_ERROR("device init cache version failed\n");
      return -1;
    }
    if (device->initializeCache(size, version, intervals) < 0) {
      KEXT_LOG_ERROR("device init cache failed\n");
      return -1;
    }
  }
  requestLogger_.clearStatistic();
  return publish(std::move(device), name, writeProtect);
}

int IOController::addDevice(const std::string& name, uint64_t size, bool writeProtect) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loadedKext_ == IOConnect::kBundleV1 && writeProtect) {
    KEXT_LOG_ERROR("write_protection not support..");
    return -1;
  }
  auto device = std::make_unique<KextDevice>();
  if (device->initialize(size) < 0) {
    KEXT_LOG_ERROR("device init failed");
    return -1;
  }
  return publish(std::move(device), name, writeProtect);
}

KextDevice* IOController::tracked(int id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second.get();
}

template <class Use>
int IOController::useTracked(int id, const char* missing, Use use) {
  std::lock_guard<std::mutex> lock(mutex_);
  KextDevice* device = tracked(id);
  if (device == nullptr) {
    KEXT_LOG_ERROR("device id '%d' %s", id, missing);
    return -1;
  }
  use(*device);
  return 0;
}

int IOController::removeDevice(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_.removeDevice(id) != 0) {
    KEXT_LOG_ERROR("remove device failed");
    return -1;
  }
  if (KextDevice* device = tracked(id)) device->setRemove(true);
  return 0;
}

int IOController::flushDeviceCache(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return 0;
  const int ret = it->second->deinitialize();
  devices_.erase(it);
  return ret < 0 ? -1 : 0;
}

int IOController::listDevices(std::vector<DeviceInfoStruct>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_.listDevices(out) != 0) {
    KEXT_LOG_ERROR("list device failed");
    return -1;
  }
  for (const DeviceInfoStruct& info : out) {
    KEXT_LOG_INFO("device id '%d', size '%llu', name '%.96s'", info.device_id,
                  static_cast<unsigned long long>(info.size), info.name);
  }
  return 0;
}

bool IOController::isTrackedDevice(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tracked(id) != nullptr;
}

int IOController::getImageSize(int id, uint64_t& size) {
  return useTracked(id, "not in image size map", [&](KextDevice& device) { size = device.getSize(); });
}

int IOController::getImageName(int id, std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(id);
  if (it == names_.end()) {
    KEXT_LOG_ERROR("device id not in image name map");
    return -1;
  }
  name = it->second;
  return 0;
}

int IOController::getMediaName(int id, std::string& name) {
  return useTracked(id, "not tracked, no media name", [&](KextDevice& device) { name = device.getMediaName(); });
}

int IOController::cacheStatDump(int id) {
  return useTracked(id, "not tracked, no cache statistics", [](KextDevice& device) { device.cacheStatDump(); });
}

int IOController::writeContent(int id, uint64_t offset, uint64_t length, char* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  KextDevice* device = tracked(id);
  if (device == nullptr) {
    KEXT_LOG_ERROR("Cannot write content, device not found\n");
    return -1;
  }
  return device->writeContent(offset, length, data);
}

int IOController::readContent(int id, uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length,
                              char* buf) {
  std::lock_guard<std::mutex> lock(mutex_);
  KextDevice* device = tracked(id);
  if (device == nullptr) {
    KEXT_LOG_ERROR("Cannot read content, device not found\n");
    return -1;
  }
  return device->readContent(offset, length, max_length, read_length, buf);
}

int IOController::updateContent(int id, uint64_t offset, uint64_t length, char* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  KextDevice* device = tracked(id);
  if (device == nullptr) {
    KEXT_LOG_ERROR("Cannot update content, device %d not found\n", id);
    return -1;
  }
  return device->updateContent(offset, length, data);
}

int IOController::checkCache(int id) {
  int result = -1;
  return useTracked(id, "not tracked", [&](KextDevice& device) { result = device.checkCache(); }) == 0 ? result : -1;
}

void IOController::writeImage(int id, uint64_t offset, uint64_t length, char* data) {
  useTracked(id, "not tracked", [&](KextDevice& device) { device.writeImage(offset, length, data); });
}

void IOController::readImage(int id, uint64_t offset, uint64_t length, char* buf) {
  useTracked(id, "not tracked", [&](KextDevice& device) { device.readImage(offset, length, buf); });
}

int IOController::popRequests(char** batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.popRequests(batch);
}

int IOController::popRequests(char** batch, size_t& length) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.popRequests(batch, length);
}

int IOController::setReadResponse(int id, char* data, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  KextDevice* device = tracked(id);
  if (device == nullptr) {
    KEXT_LOG_ERROR("Cannot read content, device not found\n");
    return -1;
  }
  if (device->isRemove()) {
    KEXT_LOG_WARN("device is already remove, skip set read response length %llu to device %d",
                  static_cast<unsigned long long>(length), id);
    return 0;
  }
  if (length >= kReadResponseBytes) return connection_.setReadResponse(data, length);
  // The extension takes this structure only as a memory descriptor, which only a larger one becomes.
  std::vector<char> padded(kReadResponseBytes, 0);
  std::memcpy(padded.data(), data, length);
  return connection_.setReadResponse(padded.data(), kReadResponseBytes);
}

int IOController::setUsedBitmap(int id, uint64_t value, BitmapInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.setUsedBitmap(id, value, info);
}

int IOController::setAllZeroSkip(int id, bool skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.setAllZeroSkip(id, skip);
}

int IOController::setDeviceDummy(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.setDeviceDummy(id);
}

int IOController::test() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.test();
}

int IOController::getVersion(std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.getVersion(version);
}

int IOController::getBlocking(bool& blocking) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.getBlocking(blocking);
}

int IOController::setBlocking() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.setBlocking();
}

void IOController::getNewCacheMeta(Json::Value& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  requestLogger_.getNewCacheMeta(out);
}

std::string IOController::dump() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& [id, device] : devices_) {
    text += std::to_string(id) + ", " + std::to_string(device->getSize() >> 20) + "M, " + device->getMediaName() + "\n";
  }
  return text;
}

int removeUntrackDevice(const std::string& basePath) {
  IOController& controller = IOController::getInstance();
  if (controller.init(basePath, false) != 0) {
    KEXT_LOG_ERROR("error while init kext");
    return -1;
  }
  // Every path closes again: a controller left open would make the next backup's init a no-op, without
  // kernel logs or read counts.
  int result = 0;
  std::vector<DeviceInfoStruct> devices;
  if (controller.listDevices(devices) != 0) {
    KEXT_LOG_ERROR("list device failed");
    result = -1;
  }
  for (const DeviceInfoStruct& info : devices) {
    if (result != 0) break;
    if (controller.isTrackedDevice(info.device_id)) continue;
    KEXT_LOG_INFO("device id '%d' not track, remove it", info.device_id);
    if (controller.removeDevice(info.device_id) != 0) {
      KEXT_LOG_ERROR("remove device id '%d' failed", info.device_id);
      result = -1;
    }
  }
  if (controller.close() != 0) {
    KEXT_LOG_ERROR("error while dereg kext");
    return -1;
  }
  return result;
}

// The process-wide owner of what the daemon holds in its kernel extension: it loads the extension when the
// system does not list it (kextstat, kextload), opens and closes the one user-client connection, runs the two
// kernel log pollers while a backup holds it, keeps the table of virtual disks it published and is the one door
// through which the image pipeline pops the kernel's requests, answers reads and reaches a disk's caches.
//
// Results: 0 or more (a device, true) on success; -1 (null, false) after one ERROR line under
// "running_task_backup". Nothing throws.
// Ownership: the controller owns the devices of its table and hands out only their ids: flushDeviceCache or close
// frees a device while others may still hold its id, and a call by id finds no device it took down.
// Thread-safety: one mutex serialises every operation (and so every use of a device and of the connection).
// Lock order: the controller's mutex, then a poller's. close holds the mutex while it waits for the pollers, which
// never take it.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/kernel_logger.h>
#include <korvi-daemon/kext/kernel_request_logger.h>
#include <korvi-daemon/kext/kext_device.h>

class IOController {
 public:
  // The process-wide controller, created on first use.
  static IOController& getInstance();

  IOController() = default;
  // Closes a connection still open.
  ~IOController();
  IOController(const IOController&) = delete;
  IOController& operator=(const IOController&) = delete;

  // Opens the connection to the loaded extension and, with `startLoggers`, starts the pollers writing below
  // `basePath`/log. A second init while open changes nothing.
  int init(const std::string& basePath, bool startLoggers);
  // Takes down every device of the table, stops the pollers and closes the connection. The controller is
  // closed afterwards even when closing the connection failed (-1).
  int close();
  bool isRunning() const { return running_.load(); }

  // Loads the bundle `bundleId` at `bundlePath` unless kextstat lists it already: 0 when listed afterwards.
  int prepareKext(const std::string& bundleId, const std::string& bundlePath);
  // The bundle identifier of the extension in use; "" while none was found.
  std::string getLoadedKext();
  // Tests reset what an earlier case recorded.
  void setLoadedKext(const std::string& bundleId);
  // Whether the start-up preparation of the kernel extension has finished.
  bool isPrepareComplete();
  void setPrepareComplete(bool complete = true);

  // Creates a device with caches in `folder` (resumed with `cbt`) and publishes it: its id, or -1.
  int addDevice(const std::string& name, uint64_t size, const std::string& folder, bool cbt,
                const std::vector<std::pair<uint64_t, uint64_t>>& intervals, bool writeProtect);
  // Publishes a device without caches: its id, or -1.
  int addDevice(const std::string& name, uint64_t size, bool writeProtect);
  // Takes the device out of the extension; a tracked device stays in the table, marked removed.
  int removeDevice(int id);
  // Deinitialises and deletes a tracked device (its name stays until close); 0 for an id not tracked.
  int flushDeviceCache(int id);
  int listDevices(std::vector<DeviceInfoStruct>& out);
  bool isTrackedDevice(int id);
  int getImageSize(int id, uint64_t& size);
  int getImageName(int id, std::string& name);
  // The media name the device was published with.
  int getMediaName(int id, std::string& name);
  // Logs the device's read and cache statistics at INFO (KextDevice::cacheStatDump).
  int cacheStatDump(int id);

  int writeContent(int id, uint64_t offset, uint64_t length, char* data);
  int readContent(int id, uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf);
  int updateContent(int id, uint64_t offset, uint64_t length, char* data);
  int checkCache(int id);
  void writeImage(int id, uint64_t offset, uint64_t length, char* data);
  void readImage(int id, uint64_t offset, uint64_t length, char* buf);

  // 1 with a batch the caller frees, 0 when nothing is pending, -1.
  int popRequests(char** batch);
  // The same, with the length of the batch's buffer on 1.
  int popRequests(char** batch, size_t& length);
  // Hands a read answer of `length` bytes to the extension, at least 8192 bytes of it; nothing is sent for a
  // device already removed (0).
  int setReadResponse(int id, char* data, uint64_t length);
  int setUsedBitmap(int id, uint64_t value, BitmapInfo& info);
  int setAllZeroSkip(int id, bool skip);
  int setDeviceDummy(int id);
  int test();
  int getVersion(std::string& version);
  int getBlocking(bool& blocking);
  int setBlocking();

  // The read counts of the request poller as {"<slot offset>": reads}.
  void getNewCacheMeta(Json::Value& out);
  // One line per device in id order: "<id>, <size in MiB>M, <media name>\n".
  std::string dump();

 private:
  // Whether kextstat lists `bundleId`; records it as the loaded extension when it does. The caller holds
  // the mutex.
  bool isKextLoadedLocked(const std::string& bundleId);
  // The caller holds the mutex. The device's id, or -1.
  int publish(std::unique_ptr<KextDevice> device, const std::string& name, bool writeProtect);
  void nameUniquely(KextDevice& device);
  KextDevice* tracked(int id);
  // Runs `use` on the tracked device `id` under the mutex: 0, or -1 after the ERROR line "device id '<id>'
  // <missing>" for an id not tracked.
  template <class Use>
  int useTracked(int id, const char* missing, Use use);

  std::atomic<bool> running_{false};
  KernelLogger kernelLogger_;
  KernelRequestLogger requestLogger_;
  std::future<void> kernelLoggerTask_;
  std::future<void> requestLoggerTask_;
  IOConnect connection_;
  bool loggersStarted_ = false;
  std::mutex mutex_;
  std::map<int, std::unique_ptr<KextDevice>> devices_;
  std::map<int, std::string> names_;
  std::string loadedKext_;
  bool prepareComplete_ = false;
};

// The start-up sweep: opens the connection without pollers, removes every device the extension lists that the
// controller does not track, and closes again on every path. 0, or -1 (logged).
int removeUntrackDevice(const std::string& basePath);

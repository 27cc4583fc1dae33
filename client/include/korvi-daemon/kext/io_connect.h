// The daemon's connection to the user client of its kernel extension: finds the extension's service for the
// loaded bundle's generation, opens a connection and offers one method per external method of the user
// client, each exactly one call with fixed argument counts and buffer sizes.
//
// Results: 0 (open: true) on success, -1 (false) on failure after one ERROR line under "running_task_backup"
// unless a method says otherwise; nothing throws.
// Thread-safety: no lock of its own. The device controller serialises its calls; the log pollers call getLog
// and getRequestLog beside them on the same open connection, which the platform's calls allow. open and close
// only while nobody else calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KextDevice;

#pragma pack(push, 1)
// One device of the extension's list (GetDeviceInfo), 112 bytes.
struct DeviceInfoStruct {
  int32_t device_id = 0;
  uint8_t padding[4] = {};
  uint64_t size = 0;
  char name[96] = {};
};
#pragma pack(pop)
static_assert(sizeof(DeviceInfoStruct) == 112);

// The daemon's copy of one used-block bitmap record: `length` bytes in `buffer`, whose first 4096 bytes mean
// nothing, a 12-byte header at 4096 that setUsedBitmap fills (device id, block size, bitmap bytes) and the
// bitmap from 4108 on, which the builder fills.
struct BitmapInfo {
  uint64_t length = 0;
  uint64_t block_size = 0;
  std::shared_ptr<std::vector<uint8_t>> buffer;
};

class IOConnect {
 public:
  // Bundle identifiers of the two generations of the extension.
  static constexpr const char* kBundleV1 = "com.tolvern.korvibackupkext";
  static constexpr const char* kBundleV2 = "com.tolvern.korvibackupkext-v2";
  // Sizes of the buffers the callers of getLog and getRequestLog hand in, and of a request batch.
  static constexpr uint32_t kLogBufferBytes = 128000;
  static constexpr uint32_t kRequestLogBufferBytes = 16000;
  static constexpr uint32_t kRequestBatchBytes = 4194304;

  IOConnect() = default;
  // Closes a connection still open.
  ~IOConnect();
  IOConnect(const IOConnect&) = delete;
  IOConnect& operator=(const IOConnect&) = delete;

  // Opens the user client of the extension `bundleId` and calls its OpenCall. False (logged only for an
  // unknown bundle) when no service matches or the open fails.
  bool open(const std::string& bundleId);
  // CloseCall, then the connection is ended. -1 leaves it open.
  int close();
  bool isOpen() const { return connect_ != 0; }

  // Appends the extension's devices to `out`; records before a failure stay.
  int listDevices(std::vector<DeviceInfoStruct>& out);
  // Publishes `device` (its media name cut to 95 bytes, its size and, second generation only, the write
  // protection) and stores the id the extension gave it on the device.
  int addDevice(KextDevice* device, const std::string& bundleId, bool writeProtect);
  int removeDevice(int deviceId);
  int test();
  int getVersion(std::string& version);
  int getBlocking(bool& blocking);
  int setBlocking();
  // `buffer` holds kLogBufferBytes / kRequestLogBufferBytes zeroed bytes.
  int getLog(char* buffer);
  int getRequestLog(char* buffer);
  // 1: *batch is a malloc'ed request batch the caller frees; 0: nothing pending; -1: failure. On 0 and -1
  // *batch must not be used.
  int popRequests(char** batch);
  // The same, with the length of the buffer on 1: what the batch's records may fill, and no byte beyond.
  int popRequests(char** batch, size_t& length);
  // A read answer (20-byte header and its data), `length` bytes, more than 4096.
  int setReadResponse(char* data, uint64_t length);
  int setAllZeroSkip(int deviceId, bool skip);
  int setDeviceDummy(int deviceId);
  // Fills the header of `info` and sends its whole buffer; `value` only appears in the log line.
  int setUsedBitmap(int deviceId, uint64_t value, BitmapInfo& info);

 private:
  uint32_t connect_ = 0;
};

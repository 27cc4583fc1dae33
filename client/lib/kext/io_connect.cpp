#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/kext_device.h>
#include <korvi-daemon/platform/kext_user_client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kext_log.h"

namespace {

enum Selector : uint32_t {
  kOpen = 0,
  kClose = 1,
  kGetCount = 2,
  kGetDeviceInfo = 3,
  kRemove = 4,
  kAdd = 5,
  kTest = 6,
  kGetLog = 7,
  kGetRequestLog = 8,
  kGetVersion = 9,
  kSetBlocking = 10,
  kGetBlocking = 11,
  kPopRequests = 12,
  kUpdateReadCache = 13,
  kSetAllZeroSkip = 14,
  kSetDeviceDummy = 15,
  kSetUsedBitmap = 16,
};

constexpr size_t kNameBytes = 96;
constexpr size_t kRegisterV1Bytes = 104;
constexpr size_t kRegisterV2Bytes = 112;
constexpr size_t kBitmapHeaderOffset = 4096;
constexpr size_t kBitmapOffset = 4108;
// The largest request the extension can name after status 2: a header and a write of up to 256 MiB.
constexpr uint64_t kRequestHeaderBytes = 28;
constexpr uint64_t kLargestRequestBytes = kRequestHeaderBytes + 256ull * 1024 * 1024;

struct Generation {
  const char* bundleId;
  const char* ioClass;
  size_t registerBytes;
};
constexpr Generation kGenerations[] = {
    {IOConnect::kBundleV1, "com_tolvern_korvibackup_main", kRegisterV1Bytes},
    {IOConnect::kBundleV2, "com_tolvern_korvibackup_main_v2", kRegisterV2Bytes},
};

const Generation* generationOf(const std::string& bundleId) {
  for (const Generation& generation : kGenerations) {
    if (bundleId == generation.bundleId) return &generation;
  }
  KEXT_LOG_ERROR("WTF kext '%s'", bundleId.c_str());
  return nullptr;
}

Platform::KextUserClient& io() { return Platform::currentKextUserClient(); }

int callMethod(uint32_t connect, uint32_t selector, const uint64_t* input, uint32_t inputCount, const void* inputStruct,
               size_t inputStructSize, uint64_t* output, uint32_t* outputCount, void* outputStruct,
               size_t* outputStructSize) {
  return io().connectCallMethod(connect, selector, input, inputCount, inputStruct, inputStructSize, output, outputCount,
                                outputStruct, outputStructSize);
}

int callScalarMethod(uint32_t connect, uint32_t selector, const uint64_t* input, uint32_t inputCount, uint64_t* output,
                     uint32_t* outputCount) {
  return callMethod(connect, selector, input, inputCount, nullptr, 0, output, outputCount, nullptr, nullptr);
}

int callStructMethod(uint32_t connect, uint32_t selector, const void* inputStruct, size_t inputStructSize,
                     void* outputStruct, size_t* outputStructSize) {
  return callMethod(connect, selector, nullptr, 0, inputStruct, inputStructSize, nullptr, nullptr, outputStruct,
                    outputStructSize);
}

int callEmpty(uint32_t connect, uint32_t selector) {
  return callMethod(connect, selector, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

IOConnect::~IOConnect() {
  if (connect_ != 0) close();
}

bool IOConnect::open(const std::string& bundleId) {
  const Generation* generation = generationOf(bundleId);
  if (generation == nullptr) return false;
  uint32_t iterator = 0;
  if (io().getMatchingServices(generation->ioClass, &iterator) != 0) return false;
  const uint32_t service = io().iteratorNext(iterator);
  if (service == 0) {
    io().objectRelease(iterator);
    return false;
  }
  uint32_t connect = 0;
  const int opened = io().serviceOpen(service, &connect);
  io().objectRelease(service);
  io().objectRelease(iterator);
  if (opened != 0) return false;
  if (callEmpty(connect, kOpen) != 0) {
    io().serviceClose(connect);
    return false;
  }
  connect_ = connect;
  return true;
}

int IOConnect::close() {
  if (callEmpty(connect_, kClose) != 0) {
    KEXT_LOG_ERROR("FunctionIndexClose failed\n");
    return -1;
  }
  io().serviceClose(connect_);
  connect_ = 0;
  return 0;
}

int IOConnect::listDevices(std::vector<DeviceInfoStruct>& out) {
  uint64_t count = 0;
  uint32_t outputCount = 1;
  if (callScalarMethod(connect_, kGetCount, nullptr, 0, &count, &outputCount) != 0) {
    KEXT_LOG_ERROR("FunctionIndexGetCount failed\n");
    return -1;
  }
  for (uint64_t index = 0; index < count; ++index) {
    DeviceInfoStruct info;
    size_t size = sizeof(info);
    if (callMethod(connect_, kGetDeviceInfo, &index, 1, nullptr, 0, nullptr, nullptr, &info, &size) != 0) {
      KEXT_LOG_ERROR("FunctionIndexGetDeviceInfo failed\n");
      return -1;
    }
    out.push_back(info);
  }
  return 0;
}

int IOConnect::addDevice(KextDevice* device, const std::string& bundleId, bool writeProtect) {
  const Generation* generation = generationOf(bundleId);
  if (generation == nullptr) return -1;
  uint8_t record[kRegisterV2Bytes] = {};
  const std::string name = device->getMediaName();
  std::memcpy(record, name.data(), std::min(name.size(), kNameBytes - 1));
  const uint64_t size = device->getSize();
  std::memcpy(record + kNameBytes, &size, sizeof(size));
  if (generation->registerBytes == kRegisterV2Bytes) record[104] = writeProtect ? 1 : 0;

  uint64_t count = 0;
  uint32_t outputCount = 1;
  if (callMethod(connect_, kAdd, nullptr, 0, record, generation->registerBytes, &count, &outputCount, nullptr,
                 nullptr) != 0) {
    KEXT_LOG_ERROR("FunctionIndexAdd failed\n");
    return -1;
  }
  uint64_t index = count - 1;
  DeviceInfoStruct info;
  size_t infoSize = sizeof(info);
  if (callMethod(connect_, kGetDeviceInfo, &index, 1, nullptr, 0, nullptr, nullptr, &info, &infoSize) != 0) {
    KEXT_LOG_ERROR("FunctionIndexGetName failed\n");
    return -1;
  }
  device->setDeviceId(info.device_id);
  return 0;
}

int IOConnect::removeDevice(int deviceId) {
  // A device id travels sign-extended.
  const uint64_t id = static_cast<uint64_t>(static_cast<int64_t>(deviceId));
  if (callScalarMethod(connect_, kRemove, &id, 1, nullptr, nullptr) != 0) {
    KEXT_LOG_ERROR("FunctionIndexRemove failed\n");
    return -1;
  }
  KEXT_LOG_INFO("FunctionIndexRemove %d success\n", deviceId);
  return 0;
}

int IOConnect::test() {
  if (callEmpty(connect_, kTest) != 0) {
    KEXT_LOG_ERROR("FunctionIndexTest failed\n");
    return -1;
  }
  return 0;
}

int IOConnect::getVersion(std::string& version) {
  char text[96] = {};
  size_t size = sizeof(text);
  if (callMethod(connect_, kGetVersion, nullptr, 0, nullptr, 0, nullptr, nullptr, text, &size) != 0) {
    KEXT_LOG_ERROR("FunctionIndexGetVersion failed\n");
    return -1;
  }
  version.assign(text, strnlen(text, sizeof(text)));
  return 0;
}

int IOConnect::getBlocking(bool& blocking) {
  uint64_t value = 0;
  uint32_t outputCount = 1;
  if (callScalarMethod(connect_, kGetBlocking, nullptr, 0, &value, &outputCount) != 0) {
    KEXT_LOG_ERROR("FunctionIndexGetBlocking failed\n");
    return -1;
  }
  blocking = value == 1;
  return 0;
}

int IOConnect::setBlocking() {
  if (callEmpty(connect_, kSetBlocking) != 0) {
    KEXT_LOG_ERROR("FunctionIndexSetBlocking failed\n");
    return -1;
  }
  return 0;
}

int IOConnect::getLog(char* buffer) {
  size_t size = kLogBufferBytes;
  const int ret = callStructMethod(connect_, kGetLog, nullptr, 0, buffer, &size);
  if (ret != 0) {
    KEXT_LOG_ERROR("FunctionIndexGetLog failed %d\n", ret);
    return -1;
  }
  return 0;
}

int IOConnect::getRequestLog(char* buffer) {
  size_t size = kRequestLogBufferBytes;
  const int ret = callStructMethod(connect_, kGetRequestLog, nullptr, 0, buffer, &size);
  if (ret != 0) {
    KEXT_LOG_ERROR("FunctionIndexGetRequestLog failed %d\n", ret);
    return -1;
  }
  return 0;
}

int IOConnect::popRequests(char** batch) {
  size_t length = 0;
  return popRequests(batch, length);
}

int IOConnect::popRequests(char** batch, size_t& length) {
  size_t allocated = kRequestBatchBytes;
  char* buffer = static_cast<char*>(std::calloc(allocated, 1));
  if (buffer == nullptr) return -1;
  uint64_t status = 0;
  uint32_t outputCount = 1;
  size_t size = kRequestBatchBytes;
  if (callMethod(connect_, kPopRequests, nullptr, 0, nullptr, 0, &status, &outputCount, buffer, &size) != 0) {
    KEXT_LOG_ERROR("FunctionIndexPopRequests failed\n");
    std::free(buffer);
    return -1;
  }
  if (status == 2) {
    uint32_t needed = 0;
    std::memcpy(&needed, buffer, sizeof(needed));
    std::free(buffer);
    // The size comes from the peer: nothing outside what one request can be sizes an allocation.
    if (needed < kRequestHeaderBytes || needed > kLargestRequestBytes) {
      KEXT_LOG_ERROR("request size %u named by the kernel extension is out of range", needed);
      return -1;
    }
    allocated = needed;
    buffer = static_cast<char*>(std::calloc(allocated, 1));
    if (buffer == nullptr) return -1;
    status = 0;
    outputCount = 1;
    size = needed;
    if (callMethod(connect_, kPopRequests, nullptr, 0, nullptr, 0, &status, &outputCount, buffer, &size) != 0) {
      KEXT_LOG_ERROR("FunctionIndexPopRequests failed\n");
      std::free(buffer);
      return -1;
    }
    if (status != 1) {
      if (status == 2) KEXT_LOG_ERROR("why size still not enough?");
      if (status == 0) KEXT_LOG_ERROR("why get again failed?");
      std::free(buffer);
      return -1;
    }
  } else if (status == 0) {
    std::free(buffer);
    return 0;
  }
  *batch = buffer;
  length = allocated;
  return 1;
}

int IOConnect::setReadResponse(char* data, uint64_t length) {
  size_t none = 0;
  if (callStructMethod(connect_, kUpdateReadCache, data, length, nullptr, &none) != 0) {
    KEXT_LOG_ERROR("FunctionIndexSetReadResponse failed\n");
    return -1;
  }
  return 0;
}

int IOConnect::setAllZeroSkip(int deviceId, bool skip) {
  uint8_t record[8] = {};
  const int32_t id = deviceId;
  std::memcpy(record, &id, sizeof(id));
  record[4] = skip ? 1 : 0;
  size_t none = 0;
  if (callStructMethod(connect_, kSetAllZeroSkip, record, sizeof(record), nullptr, &none) != 0) {
    KEXT_LOG_ERROR("FunctionIndexSetAllZeroSkip failed\n");
    return -1;
  }
  return 0;
}

int IOConnect::setDeviceDummy(int deviceId) {
  const uint64_t id = static_cast<uint64_t>(static_cast<int64_t>(deviceId));
  if (callScalarMethod(connect_, kSetDeviceDummy, &id, 1, nullptr, nullptr) != 0) {
    KEXT_LOG_ERROR("FunctionIndexSetDeviceDummy failed\n");
    return -1;
  }
  return 0;
}

int IOConnect::setUsedBitmap(int deviceId, uint64_t value, BitmapInfo& info) {
  const uint64_t bitmapBytes = info.length - kBitmapOffset;
  KEXT_LOG_INFO("setUsedBitmap %d %llu %d %llu", deviceId, static_cast<unsigned long long>(value),
                static_cast<int>(info.block_size), static_cast<unsigned long long>(bitmapBytes));
  if (!info.buffer || info.length < kBitmapOffset || info.buffer->size() < info.length) {
    KEXT_LOG_ERROR("FunctionIndexSetUsedBitmap failed, %d\n", -1);
    return -1;
  }
  uint8_t* header = info.buffer->data() + kBitmapHeaderOffset;
  const uint32_t fields[3] = {static_cast<uint32_t>(deviceId), static_cast<uint32_t>(info.block_size),
                              static_cast<uint32_t>(bitmapBytes)};
  std::memcpy(header, fields, sizeof(fields));
  KEXT_LOG_INFO("buf length is %d\n", static_cast<int>(info.length));
  size_t none = 0;
  const int ret = callStructMethod(connect_, kSetUsedBitmap, info.buffer->data(), info.length, nullptr, &none);
  if (ret != 0) {
    KEXT_LOG_ERROR("FunctionIndexSetUsedBitmap failed, %d\n", ret);
    return -1;
  }
  return 0;
}

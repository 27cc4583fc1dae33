#include <korvi-kext/device/block_device.h>
#include <korvi-kext/device/main_class.h>
#include <korvi-kext/log/request_log.h>
#include <korvi-kext/platform/io_log.h>
#include <korvi-kext/platform/io_time.h>
#include <korvi-kext/platform/little_endian.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace korvi::kext {

struct com_tolvern_korvibackup_blockdevice_v2::Request {
  uint32_t deviceId;
  uint32_t requestId;
  uint32_t type;  // 1 write, 0 read
  uint64_t offset;
  uint64_t length;
  KernelBuffer data;
  Request* next;
};

namespace {

constexpr uint32_t kRequestTypeRead = 0;
constexpr uint32_t kRequestTypeWrite = 1;
constexpr uint32_t kBlockingPollMs = 100;
constexpr uint32_t kAnswerPollMs = 2;
const uint8_t kZeroBlock[4096] = {};

void completeStorageRequest(IOStorageCompletion* completion, IOReturn status, uint64_t actualByteCount) {
  if (completion != nullptr && completion->action != nullptr) {
    completion->action(completion->target, completion->parameter, status, actualByteCount);
  }
}

void fillWithZeros(IOMemoryDescriptor* buffer, uint64_t length) {
  for (uint64_t at = 0; at < length; at += sizeof kZeroBlock) {
    buffer->writeBytes(at, kZeroBlock, std::min<uint64_t>(sizeof kZeroBlock, length - at));
  }
}

bool allBytesZero(const uint8_t* data, uint64_t length) {
  for (uint64_t at = 0; at < length; at += sizeof kZeroBlock) {
    if (std::memcmp(data + at, kZeroBlock, std::min<uint64_t>(sizeof kZeroBlock, length - at)) != 0) return false;
  }
  return true;
}

}  // namespace

com_tolvern_korvibackup_blockdevice_v2* com_tolvern_korvibackup_blockdevice_v2::create() {
  return new (std::nothrow) com_tolvern_korvibackup_blockdevice_v2();
}

com_tolvern_korvibackup_blockdevice_v2::~com_tolvern_korvibackup_blockdevice_v2() {
  while (queueHead_ != nullptr) delete std::exchange(queueHead_, queueHead_->next);
}

bool com_tolvern_korvibackup_blockdevice_v2::init(OSString* name, uint64_t size, OSDictionary* properties) {
  if (!IOService::init(properties) || name == nullptr || !readCache_.init()) return false;
  lock_ = IOLockAlloc();
  if (lock_ == nullptr) return false;
  name->retain();
  name_ = name;
  size_ = size;
  nextRequestId_ = 0;
  running_ = true;
  allZeroSkip_ = false;
  dummy_ = false;
  return true;
}

void com_tolvern_korvibackup_blockdevice_v2::free() {
  if (name_ != nullptr) name_->release();
  name_ = nullptr;
  bitmap_.reset();
  if (lock_ != nullptr) IOLockFree(lock_);
  lock_ = nullptr;
  IOService::free();
}

bool com_tolvern_korvibackup_blockdevice_v2::start(IOService* provider) { return IOService::start(provider); }

void com_tolvern_korvibackup_blockdevice_v2::stop(IOService* provider) {
  running_ = false;
  IOService::stop(provider);
}

bool com_tolvern_korvibackup_blockdevice_v2::terminate(uint32_t) { return IOService::terminate(0); }

bool com_tolvern_korvibackup_blockdevice_v2::terminateClient(IOService* client, uint32_t options) {
  return IOService::terminateClient(client, options);
}

bool com_tolvern_korvibackup_blockdevice_v2::attach(IOService* provider) {
  if (dynamic_cast<com_tolvern_korvibackup_main_v2*>(provider) == nullptr) return false;
  return IOService::attach(provider);
}

void com_tolvern_korvibackup_blockdevice_v2::detach(IOService* provider) { IOService::detach(provider); }

IOReturn com_tolvern_korvibackup_blockdevice_v2::doEjectMedia() {
  if (auto* registry = dynamic_cast<com_tolvern_korvibackup_main_v2*>(getProvider())) registry->removeDevice(deviceId_);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::doFormatMedia(uint64_t) { return kIOReturnSuccess; }

uint32_t com_tolvern_korvibackup_blockdevice_v2::doGetFormatCapacities(uint64_t* capacities,
                                                                       uint32_t capacitiesMaxCount) const {
  if (capacities == nullptr) return 1;
  if (capacitiesMaxCount == 0) return 0;
  capacities[0] = size_;
  return 1;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::doLockUnlockMedia(bool) { return kIOReturnSuccess; }
IOReturn com_tolvern_korvibackup_blockdevice_v2::doSynchronizeCache() { return kIOReturnSuccess; }
const char* com_tolvern_korvibackup_blockdevice_v2::getVendorString() { return "TolvDisk"; }
const char* com_tolvern_korvibackup_blockdevice_v2::getProductString() {
  return name_ != nullptr ? name_->getCStringNoCopy() : "";
}
const char* com_tolvern_korvibackup_blockdevice_v2::getRevisionString() { return "1.0"; }
const char* com_tolvern_korvibackup_blockdevice_v2::getAdditionalDeviceInfoString() { return "BlockDevice"; }

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportBlockSize(uint64_t* blockSize) {
  *blockSize = kBlockSize;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportEjectability(bool* isEjectable) {
  *isEjectable = false;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportLockability(bool* isLockable) {
  *isLockable = false;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportMaxValidBlock(uint64_t* maxBlock) {
  *maxBlock = size_ / kBlockSize - 1;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportMediaState(IOMediaState* mediaState, bool* changedState) {
  *mediaState = getProvider() != nullptr ? kIOMediaStateOnline : kIOMediaStateOffline;
  *changedState = false;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportPollRequirements(bool* pollRequired, bool* pollIsExpensive) {
  *pollRequired = false;
  *pollIsExpensive = false;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportRemovability(bool* isRemovable) {
  *isRemovable = false;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::reportWriteProtection(bool* isWriteProtected) {
  *isWriteProtected = writeProtect_;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::getWriteCacheState(bool* enabled) {
  *enabled = false;
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::setWriteCacheState(bool) { return kIOReturnSuccess; }
IOReturn com_tolvern_korvibackup_blockdevice_v2::requestIdle() { return kIOReturnSuccess; }
IOReturn com_tolvern_korvibackup_blockdevice_v2::doDiscard(uint64_t, uint64_t) { return kIOReturnSuccess; }
IOReturn com_tolvern_korvibackup_blockdevice_v2::doUnmap(IOBlockStorageDeviceExtent*, uint32_t, uint32_t) {
  return kIOReturnSuccess;
}

void com_tolvern_korvibackup_blockdevice_v2::setRunning(bool) { running_ = false; }

void com_tolvern_korvibackup_blockdevice_v2::setUsedBitmap(int32_t bytesPerBit, int32_t length, KernelBuffer bitmap) {
  KernelBuffer previous;
  IOLockHolder hold(lock_);
  bytesPerBit_ = bytesPerBit;
  bitmapLength_ = length;
  previous = std::move(bitmap_);
  bitmap_ = std::move(bitmap);
}

void com_tolvern_korvibackup_blockdevice_v2::updateReadCache(uint64_t offset, uint64_t length, KernelBuffer data) {
  readCache_.update(offset, length, std::move(data));
}

uint32_t com_tolvern_korvibackup_blockdevice_v2::queuedCount() {
  IOLockHolder hold(lock_);
  return static_cast<uint32_t>(queueCount_);
}

void com_tolvern_korvibackup_blockdevice_v2::setNextRequestIdForTesting(uint32_t id) {
  IOLockHolder hold(lock_);
  nextRequestId_ = id % kRequestIdLimit;
}

uint32_t com_tolvern_korvibackup_blockdevice_v2::takeRequestIdLocked() {
  const uint32_t id = nextRequestId_;
  nextRequestId_ = id + 1 >= kRequestIdLimit ? 0 : id + 1;
  return id;
}

void com_tolvern_korvibackup_blockdevice_v2::markIntervalUsed(uint64_t offset, uint64_t length) {
  IOLockHolder hold(lock_);
  markIntervalUsedLocked(offset, length);
}

bool com_tolvern_korvibackup_blockdevice_v2::isIntervalUsed(uint64_t offset, uint64_t length) {
  IOLockHolder hold(lock_);
  return isIntervalUsedLocked(offset, length);
}

void com_tolvern_korvibackup_blockdevice_v2::markIntervalUsedLocked(uint64_t offset, uint64_t length) {
  if (bitmap_.data() == nullptr || bytesPerBit_ <= 0) return;
  const uint64_t unit = static_cast<uint64_t>(bytesPerBit_);
  const uint64_t first = offset / unit;
  const uint64_t end = std::min((offset + length + unit - 1) / unit, static_cast<uint64_t>(bitmapLength_) * 8);
  uint8_t* bits = bitmap_.data();
  for (uint64_t bit = first; bit < end; ++bit) bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

bool com_tolvern_korvibackup_blockdevice_v2::isIntervalUsedLocked(uint64_t offset, uint64_t length) {
  if (bitmap_.data() == nullptr || bytesPerBit_ <= 0) return true;
  const uint64_t unit = static_cast<uint64_t>(bytesPerBit_);
  const uint64_t first = offset / unit;
  const uint64_t end = (offset + length + unit - 1) / unit;
  if (end / 8 >= static_cast<uint64_t>(bitmapLength_)) {
    IOLog("request block %llu %llu is greater than that in bitmap (length %d)\n",
          static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length), bitmapLength_);
    return true;
  }
  const uint8_t* bits = bitmap_.data();
  for (uint64_t bit = first; bit < end; ++bit) {
    if ((bits[bit / 8] >> (bit % 8)) & 1) return true;
  }
  return false;
}

void com_tolvern_korvibackup_blockdevice_v2::pushRequest(Request* request) {
  IOLockLock(lock_);
  while (queueCount_ >= static_cast<int32_t>(kMaxQueuedRequests) && running_) {
    if (dummy_) {
      if (request->type == kRequestTypeWrite) readCache_.write(request->offset, request->length, request->data.data());
      IOLockUnlock(lock_);
      delete request;
      return;
    }
    IOLockUnlock(lock_);
    IOSleep(kAnswerPollMs);
    IOLockLock(lock_);
  }
  if (request->type == kRequestTypeWrite) {
    readCache_.write(request->offset, request->length, request->data.data());
    markIntervalUsedLocked(request->offset, request->length);
  }
  request->next = nullptr;
  (queueTail_ != nullptr ? queueTail_->next : queueHead_) = request;
  queueTail_ = request;
  ++queueCount_;
  IOLockUnlock(lock_);
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::doAsyncReadWrite(IOMemoryDescriptor* buffer, uint64_t block,
                                                                  uint64_t nblks, IOStorageAttributes*,
                                                                  IOStorageCompletion* completion) {
  const uint64_t start = systemNanotime();
  const uint32_t logWord = (deviceId_ & 0xffff) << 16;
  auto* registry = dynamic_cast<com_tolvern_korvibackup_main_v2*>(getProvider());
  if (registry == nullptr) return kIOReturnNotAttached;
  const uint64_t offset = block * kBlockSize;
  const uint64_t length = nblks * kBlockSize;
  while (registry->getBlocking() && running_) IOSleep(kBlockingPollMs);
  if (buffer->getDirection() == kIODirectionOut) {
    return serveWrite(buffer, offset, length, completion, registry, start, logWord);
  }
  return serveRead(buffer, offset, length, completion, registry, start, logWord);
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::serveWrite(IOMemoryDescriptor* buffer, uint64_t offset,
                                                            uint64_t length, IOStorageCompletion* completion,
                                                            com_tolvern_korvibackup_main_v2* registry, uint64_t start,
                                                            uint32_t logWord) {
  RequestLog log{logWord | kRequestLogWrite, offset, static_cast<uint32_t>(length), 0, 0};
  while (registry->getWriteBlocking() && running_) IOSleep(kBlockingPollMs);
  KernelBuffer copy(length);
  if (!copy.valid()) {
    completeStorageRequest(completion, kIOReturnNoMemory, 0);
    return kIOReturnSuccess;
  }
  if (length != 0) buffer->readBytes(0, copy.data(), length);
  // Only zeros over a range the daemon holds nothing for may stay away from it: elsewhere they replace data.
  if (allZeroSkip_ && length >= kAllZeroSkipMinimum && allBytesZero(copy.data(), length)) {
    IOLockHolder hold(lock_);
    if (!isIntervalUsedLocked(offset, length)) {
      readCache_.write(offset, length, copy.data());
      completeStorageRequest(completion, kIOReturnSuccess, length);
      return kIOReturnSuccess;
    }
  }
  auto* request = new (std::nothrow) Request{deviceId_, 0, kRequestTypeWrite, offset, length, std::move(copy), nullptr};
  if (request == nullptr) {
    completeStorageRequest(completion, kIOReturnNoMemory, 0);
    return kIOReturnSuccess;
  }
  {
    IOLockHolder hold(lock_);
    request->requestId = takeRequestIdLocked();
    if (dummy_) {
      readCache_.write(offset, length, request->data.data());
      delete request;
      request = nullptr;
    }
  }
  if (request == nullptr) {
    completeStorageRequest(completion, kIOReturnSuccess, length);
    return kIOReturnSuccess;
  }
  pushRequest(request);
  log.elapsedNanoseconds = systemNanotime() - start;
  registry->insertRequestLog(log);
  completeStorageRequest(completion, kIOReturnSuccess, length);
  return kIOReturnSuccess;
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::serveRead(IOMemoryDescriptor* buffer, uint64_t offset, uint64_t length,
                                                           IOStorageCompletion* completion,
                                                           com_tolvern_korvibackup_main_v2* registry, uint64_t start,
                                                           uint32_t logWord) {
  RequestLog log{logWord, offset, static_cast<uint32_t>(length), 0, 0};
  if (!running_) return kIOReturnNotAttached;
  bool firstPass = true;
  for (;;) {
    if (dummy_) {
      fillWithZeros(buffer, length);
      completeStorageRequest(completion, kIOReturnSuccess, length);
      return kIOReturnSuccess;
    }
    if (firstPass) {
      firstPass = false;
      // Bytes the cache holds are as current as any: zeros handed out before stay there, and so do the zeros of
      // a skipped write.
      if (readCache_.read(offset, length, buffer, false) == com_tolvern_korvibackup_readcache_v2::kServed) {
        log.elapsedNanoseconds = systemNanotime() - start;
        registry->insertRequestLog(log);
        completeStorageRequest(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
      }
      bool unused = false;
      {
        // Checked and cached in one step with the writes that mark ranges used, so that the zeros never
        // outlive a write that completed before a later read.
        IOLockHolder hold(lock_);
        unused = !isIntervalUsedLocked(offset, length);
        if (unused) {
          KernelBuffer zeros(length);
          if (zeros.valid() && length != 0) {
            std::memset(zeros.data(), 0, length);
            readCache_.append(offset, length, std::move(zeros));
          }
        }
      }
      if (unused) {
        fillWithZeros(buffer, length);
        log.word |= kRequestLogAnsweredWithZeros;
        log.elapsedNanoseconds = systemNanotime() - start;
        registry->insertRequestLog(log);
        completeStorageRequest(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
      }
    }
    switch (readCache_.read(offset, length, buffer)) {
      case com_tolvern_korvibackup_readcache_v2::kServed:
        log.elapsedNanoseconds = systemNanotime() - start;
        registry->insertRequestLog(log);
        completeStorageRequest(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
      case com_tolvern_korvibackup_readcache_v2::kPending: IOSleep(kAnswerPollMs); break;
      case com_tolvern_korvibackup_readcache_v2::kRequested: {
        log.word |= kRequestLogPassedToDaemon;
        auto* request =
            new (std::nothrow) Request{deviceId_, 0, kRequestTypeRead, offset, length, KernelBuffer(), nullptr};
        if (request == nullptr) {
          readCache_.cancelPending(offset, length);
          completeStorageRequest(completion, kIOReturnNoMemory, 0);
          return kIOReturnSuccess;
        }
        {
          IOLockHolder hold(lock_);
          request->requestId = takeRequestIdLocked();
        }
        pushRequest(request);
        break;
      }
      case com_tolvern_korvibackup_readcache_v2::kNoMemory:
      case com_tolvern_korvibackup_readcache_v2::kAbsent:
        completeStorageRequest(completion, kIOReturnNoMemory, 0);
        return kIOReturnSuccess;
    }
    if (!running_) return kIOReturnNotAttached;
  }
}

IOReturn com_tolvern_korvibackup_blockdevice_v2::popRequests(uint32_t* status, IOMemoryDescriptor* descriptor) {
  IOLockHolder hold(lock_);
  if (queueCount_ == 0) {
    *status = kPopEmpty;
    return kIOReturnSuccess;
  }
  const IOReturn prepared = descriptor->prepare();
  if (prepared != kIOReturnSuccess) {
    *status = kPopEmpty;
    return prepared;
  }
  const uint64_t capacity = descriptor->getLength();
  uint64_t position = 0;
  while (queueHead_ != nullptr) {
    Request* request = queueHead_;
    const uint64_t size = kRequestHeaderBytes + (request->type == kRequestTypeWrite ? request->length : 0);
    if (position + size > capacity) {
      if (position == 0) {
        uint8_t needed[4];
        putLittleEndian32(needed, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
        descriptor->writeBytes(0, needed, sizeof needed);
        descriptor->complete();
        *status = kPopBufferTooSmall;
        return kIOReturnSuccess;
      }
      break;
    }
    queueHead_ = request->next;
    if (queueHead_ == nullptr) queueTail_ = nullptr;
    --queueCount_;
    uint8_t header[kRequestHeaderBytes];
    putLittleEndian32(header, request->deviceId);
    putLittleEndian32(header + 4, request->requestId);
    putLittleEndian32(header + 8, request->type);
    putLittleEndian64(header + 12, request->offset);
    putLittleEndian64(header + 20, request->length);
    descriptor->writeBytes(position, header, sizeof header);
    if (request->type == kRequestTypeWrite && request->length != 0) {
      descriptor->writeBytes(position + kRequestHeaderBytes, request->data.data(), request->length);
    }
    position += size;
    delete request;
  }
  descriptor->complete();
  *status = kPopDone;
  return kIOReturnSuccess;
}

}  // namespace korvi::kext

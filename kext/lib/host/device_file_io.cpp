#include <korvi-kext/host/device_file_io.h>

#include <unistd.h>

#include <cerrno>

namespace korvi::kext::host {
namespace {

constexpr uint64_t kBlock = com_tolvern_korvibackup_blockdevice_v2::kBlockSize;

struct Completion {
  bool completed = false;
  IOReturn status = kIOReturnSuccess;
  uint64_t actualBytes = 0;
};

void onComplete(void* target, void*, IOReturn status, uint64_t actualByteCount) {
  auto* done = static_cast<Completion*>(target);
  done->completed = true;
  done->status = status;
  done->actualBytes = actualByteCount;
}

}  // namespace

DeviceFileIo::DeviceFileIo(com_tolvern_korvibackup_blockdevice_v2* device, int mirrorFd)
    : device_(device), mirrorFd_(mirrorFd) {
  device_->retain();
}

DeviceFileIo::~DeviceFileIo() {
  device_->release();
  if (mirrorFd_ >= 0) ::close(mirrorFd_);
}

int DeviceFileIo::transfer(uint64_t offset, uint8_t* bytes, uint64_t length, IODirection direction) {
  if (offset % kBlock != 0 || length % kBlock != 0) return EINVAL;
  IOMemoryDescriptor* buffer = IOMemoryDescriptor::withAddress(bytes, length, direction);
  if (buffer == nullptr) return ENOMEM;
  OSReleaser<IOMemoryDescriptor> hold(buffer);
  Completion done;
  IOStorageCompletion completion{&done, &onComplete, nullptr};
  IOStorageAttributes attributes;
  const IOReturn returned =
      device_->doAsyncReadWrite(buffer, offset / kBlock, length / kBlock, &attributes, &completion);
  if (returned != kIOReturnSuccess || !done.completed || done.status != kIOReturnSuccess ||
      done.actualBytes != length) {
    return EIO;
  }
  return 0;
}

int DeviceFileIo::read(uint64_t offset, uint8_t* bytes, uint64_t length) {
  return transfer(offset, bytes, length, kIODirectionIn);
}

int DeviceFileIo::write(uint64_t offset, const uint8_t* bytes, uint64_t length) {
  // The disk only reads from a write's buffer.
  const int error = transfer(offset, const_cast<uint8_t*>(bytes), length, kIODirectionOut);
  if (error != 0 || mirrorFd_ < 0) return error;
  uint64_t done = 0;
  while (done < length) {
    const ssize_t wrote = ::pwrite(mirrorFd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return EIO;
    done += static_cast<uint64_t>(wrote);
  }
  return 0;
}

int DeviceFileIo::synchronize() { return device_->doSynchronizeCache() == kIOReturnSuccess ? 0 : EIO; }

int DeviceFileIo::discard(uint64_t offset, uint64_t length) {
  if (offset % kBlock != 0 || length % kBlock != 0) return 0;  // a partial block keeps its bytes
  return device_->doDiscard(offset / kBlock, length / kBlock) == kIOReturnSuccess ? 0 : EIO;
}

}  // namespace korvi::kext::host

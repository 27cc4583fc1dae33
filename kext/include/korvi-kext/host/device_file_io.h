// The I/O of a published disk file handed to its virtual disk as the block-storage layer would hand it: whole
// 512-byte blocks through doAsyncReadWrite, which blocks where the disk waits (queue room, an answer, a flag).
// A flush or sync succeeds as doSynchronizeCache does, a discard as doDiscard does. Any refusal or failed
// completion is EIO, so a disk removed or stopped while a read waits fails that read rather than hanging it.
//
// With a mirror file, every write the disk took is also written there at the same offset (a test's witness of
// what reached the disk). Holds a reference to the disk for its lifetime. Thread-safe: any number of calls at once.
#pragma once

#include <korvi-kext/device/block_device.h>
#include <korvi-kext/platform/fuse_disk_folder.h>

#include <cstdint>

namespace korvi::kext::host {

class DeviceFileIo : public DiskFileIo {
 public:
  // Takes a reference to `device` and owns `mirrorFd` (or -1), closed with the object: in-flight calls keep it.
  DeviceFileIo(com_tolvern_korvibackup_blockdevice_v2* device, int mirrorFd);
  ~DeviceFileIo() override;
  DeviceFileIo(const DeviceFileIo&) = delete;
  DeviceFileIo& operator=(const DeviceFileIo&) = delete;

  int read(uint64_t offset, uint8_t* bytes, uint64_t length) override;
  int write(uint64_t offset, const uint8_t* bytes, uint64_t length) override;
  int synchronize() override;
  int discard(uint64_t offset, uint64_t length) override;

 private:
  int transfer(uint64_t offset, uint8_t* bytes, uint64_t length, IODirection direction);

  com_tolvern_korvibackup_blockdevice_v2* device_;
  int mirrorFd_;
};

}  // namespace korvi::kext::host

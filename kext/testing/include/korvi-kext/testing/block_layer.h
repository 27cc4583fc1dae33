// A test thread in the place of the block-storage layer: one read or write through doAsyncReadWrite, in whole
// 512-byte blocks, holding a reference to the device for the call as the layer does.
#pragma once

#include <korvi-kext/device/block_device.h>

#include <cstdint>
#include <vector>

namespace korvi::kext::testing {

struct BlockIo {
  IOReturn returned = kIOReturnSuccess;  // what doAsyncReadWrite answered
  bool completed = false;                // whether the completion ran
  IOReturn status = kIOReturnSuccess;    // the completion's status
  uint64_t actualBytes = 0;
  std::vector<uint8_t> data;  // a read's bytes

  // Returned success and completed with success for every byte.
  bool ok(uint64_t length) const {
    return returned == kIOReturnSuccess && completed && status == kIOReturnSuccess && actualBytes == length;
  }
};

// Writes `data` (a multiple of 512 bytes) at byte `offset` (a multiple of 512).
BlockIo writeBlocks(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset, const std::vector<uint8_t>& data);
// Reads `length` bytes at `offset`; the buffer starts filled with 0xee.
BlockIo readBlocks(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset, uint64_t length);

// `length` bytes of `value`.
std::vector<uint8_t> filled(uint64_t length, uint8_t value);

}  // namespace korvi::kext::testing

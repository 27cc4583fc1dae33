/*
 * Issues one transfer through doAsyncReadWrite and gathers in a BlockIo both what the call
 * returned and what its completion reported. The completion writes into a local of transfer(), so
 * the code counts on it coming before doAsyncReadWrite returns.
 */
#include <korvi-kext/testing/block_layer.h>

namespace korvi::kext::testing {

namespace {

void onComplete(void* target, void*, IOReturn status, uint64_t actualByteCount) {
  auto* io = static_cast<BlockIo*>(target);
  io->completed = true;
  io->status = status;
  io->actualBytes = actualByteCount;
}

BlockIo transfer(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset, std::vector<uint8_t>& bytes,
                 IODirection direction) {
  BlockIo io;
  device->retain();
  // A zero-length span still needs an address.
  uint8_t none = 0;
  IOMemoryDescriptor* buffer =
      IOMemoryDescriptor::withAddress(bytes.empty() ? &none : bytes.data(), bytes.size(), direction);
  IOStorageCompletion completion{&io, &onComplete, nullptr};
  IOStorageAttributes attributes;
  // The device is addressed in blocks. Both divisions round down, so offset and length must be
  // multiples of kBlockSize, or the rest is cut off.
  io.returned = device->doAsyncReadWrite(buffer, offset / com_tolvern_korvibackup_blockdevice_v2::kBlockSize,
                                         bytes.size() / com_tolvern_korvibackup_blockdevice_v2::kBlockSize, &attributes,
                                         &completion);
  buffer->release();
  device->release();
  return io;
}

}  // namespace

BlockIo writeBlocks(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = data;
  return transfer(device, offset, bytes, kIODirectionOut);
}

BlockIo readBlocks(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset, uint64_t length) {
  // Filled with 0xee so that bytes the device never wrote stand out instead of passing for zeros.
  std::vector<uint8_t> bytes(length, 0xee);
  BlockIo io = transfer(device, offset, bytes, kIODirectionIn);
  io.data = std::move(bytes);
  return io;
}

std::vector<uint8_t> filled(uint64_t length, uint8_t value) { return std::vector<uint8_t>(length, value); }

}  // namespace korvi::kext::testing

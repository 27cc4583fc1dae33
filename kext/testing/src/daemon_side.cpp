/*
 * Plays the daemon within the test's process. A pop fills plain memory that is parsed into
 * records, while answers and bitmaps are laid out as little-endian bytes and handed over in a
 * memory descriptor. Building the bytes is separate from sending them, so a test can change an
 * input in between. The memory for a pop must start as zeros, because a device id of 0 is what
 * ends the records.
 */
#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/testing/daemon_side.h>

#include <algorithm>
#include <cstring>

namespace korvi::kext::testing {

namespace {

// Parses the records of a pop's buffer, up to the first header whose device id is 0; answers the bytes used.
uint64_t parseRecords(const std::vector<uint8_t>& buffer, std::vector<PoppedRequest>& requests) {
  uint64_t at = 0;
  // A record is a header of 28 bytes, followed by data for a write only: a read moves `at` by 28,
  // a write of 512 bytes by 540. Fewer than 28 bytes left end the parse just as an id of 0 does.
  while (at + 28 <= buffer.size()) {
    const uint8_t* header = buffer.data() + at;
    PoppedRequest request;
    request.deviceId = getLittleEndian32(header);
    if (request.deviceId == 0) break;
    request.requestId = getLittleEndian32(header + 4);
    request.type = getLittleEndian32(header + 8);
    request.offset = getLittleEndian64(header + 12);
    request.length = getLittleEndian64(header + 20);
    at += 28;
    if (request.type == 1) {
      request.data.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                          buffer.begin() + static_cast<std::ptrdiff_t>(at + request.length));
      at += request.length;
    }
    requests.push_back(std::move(request));
  }
  return at;
}

}  // namespace

Pop popRequestsInto(com_tolvern_korvibackup_main_v2* registry, std::vector<uint8_t>& buffer) {
  Pop pop;
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(buffer.data(), buffer.size(), kIODirectionIn);
  pop.returned = registry->popRequests(&pop.status, descriptor);
  descriptor->release();
  if (pop.status == com_tolvern_korvibackup_blockdevice_v2::kPopDone) {
    const uint64_t used = parseRecords(buffer, pop.requests);
    // Clearing just the bytes the records took makes the buffer all zeros again without wiping the
    // whole of it for each pop.
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used), 0);
  } else if (pop.status == com_tolvern_korvibackup_blockdevice_v2::kPopBufferTooSmall) {
    // This status is taken to leave nothing but the first four bytes written, the place of the
    // first device id.
    std::fill(buffer.begin(), buffer.begin() + 4, 0);
  }
  return pop;
}

Pop popRequests(com_tolvern_korvibackup_main_v2* registry, uint64_t bufferBytes) {
  Pop pop;
  pop.buffer.assign(bufferBytes, 0);
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(pop.buffer.data(), bufferBytes, kIODirectionIn);
  pop.returned = registry->popRequests(&pop.status, descriptor);
  descriptor->release();
  if (pop.status == com_tolvern_korvibackup_blockdevice_v2::kPopDone) parseRecords(pop.buffer, pop.requests);
  return pop;
}

std::vector<uint8_t> answerBytes(uint32_t deviceId, uint64_t offset, const std::vector<uint8_t>& data) {
  // Id at 0, offset at 4, data length at 12, data from 20. The length field leaves out the
  // padding: 512 bytes of data make 532, grown to 4097, and the field still says 512. From 4077
  // bytes of data on, nothing is padded.
  std::vector<uint8_t> input(20 + data.size(), 0);
  putLittleEndian32(input.data(), deviceId);
  putLittleEndian64(input.data() + 4, offset);
  putLittleEndian64(input.data() + 12, data.size());
  if (!data.empty()) std::memcpy(input.data() + 20, data.data(), data.size());
  if (input.size() <= 4096) input.resize(4097, 0x5a);
  return input;
}

IOReturn sendAnswerInput(com_tolvern_korvibackup_main_v2* registry, std::vector<uint8_t> input) {
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(input.data(), input.size(), kIODirectionOut);
  const IOReturn result = registry->updateReadCache(descriptor);
  descriptor->release();
  return result;
}

IOReturn answerRead(com_tolvern_korvibackup_main_v2* registry, uint32_t deviceId, uint64_t offset,
                    const std::vector<uint8_t>& data) {
  return sendAnswerInput(registry, answerBytes(deviceId, offset, data));
}

std::vector<uint8_t> bitmapBytes(uint32_t deviceId, int32_t bytesPerBit, int32_t length,
                                 const std::vector<uint8_t>& bitmap) {
  // 4108 is the 4096 leading bytes and three fields of four bytes. `length` is written as given
  // and not checked against the bitmap, so a test can state a length that differs; sendBitmap
  // passes the true size.
  std::vector<uint8_t> input(4108 + bitmap.size(), 0);
  putLittleEndian32(input.data() + 4096, deviceId);
  // The cast keeps the bits, so a negative value can be sent too: -1 goes out as four bytes of
  // 0xff.
  putLittleEndian32(input.data() + 4100, static_cast<uint32_t>(bytesPerBit));
  putLittleEndian32(input.data() + 4104, static_cast<uint32_t>(length));
  if (!bitmap.empty()) std::memcpy(input.data() + 4108, bitmap.data(), bitmap.size());
  return input;
}

IOReturn sendBitmapInput(com_tolvern_korvibackup_main_v2* registry, std::vector<uint8_t> input) {
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(input.data(), input.size(), kIODirectionOut);
  const IOReturn result = registry->setUsedBitmap(descriptor);
  descriptor->release();
  return result;
}

IOReturn sendBitmap(com_tolvern_korvibackup_main_v2* registry, uint32_t deviceId, int32_t bytesPerBit,
                    const std::vector<uint8_t>& bitmap) {
  return sendBitmapInput(registry, bitmapBytes(deviceId, bytesPerBit, static_cast<int32_t>(bitmap.size()), bitmap));
}

}  // namespace korvi::kext::testing

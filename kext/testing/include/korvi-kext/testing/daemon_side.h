// A test thread in the place of the daemon: pops request batches, answers reads and hands over bitmaps through
// the registry, building and parsing the same bytes that cross the user-client boundary.
#pragma once

#include <korvi-kext/device/main_class.h>

#include <cstdint>
#include <vector>

namespace korvi::kext::testing {

struct PoppedRequest {
  uint32_t deviceId = 0;
  uint32_t requestId = 0;
  uint32_t type = 0;  // 1 write, 0 read
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> data;
};

struct Pop {
  IOReturn returned = kIOReturnSuccess;
  uint32_t status = 0;
  std::vector<uint8_t> buffer;  // the whole buffer after the call
  std::vector<PoppedRequest> requests;
};

// One pop into a cleared buffer of `bufferBytes` (4 MiB, as the daemon uses); records are parsed up to the first
// header whose device id is 0 or the end of the buffer.
Pop popRequests(com_tolvern_korvibackup_main_v2* registry, uint64_t bufferBytes = 4 * 1024 * 1024);
// The same into `buffer`, which must be all zeros and is left so; Pop::buffer stays empty.
Pop popRequestsInto(com_tolvern_korvibackup_main_v2* registry, std::vector<uint8_t>& buffer);

// The answer to a read: header and data, padded with 0x5a to more than 4096 bytes as the daemon sends it.
std::vector<uint8_t> answerBytes(uint32_t deviceId, uint64_t offset, const std::vector<uint8_t>& data);
IOReturn answerRead(com_tolvern_korvibackup_main_v2* registry, uint32_t deviceId, uint64_t offset,
                    const std::vector<uint8_t>& data);

// A bitmap input: 4096 ignored bytes, id, bytes per bit, length, then `bitmap`.
std::vector<uint8_t> bitmapBytes(uint32_t deviceId, int32_t bytesPerBit, int32_t length,
                                 const std::vector<uint8_t>& bitmap);
IOReturn sendBitmap(com_tolvern_korvibackup_main_v2* registry, uint32_t deviceId, int32_t bytesPerBit,
                    const std::vector<uint8_t>& bitmap);
// Hands `input` to the registry as a user-space input would arrive.
IOReturn sendBitmapInput(com_tolvern_korvibackup_main_v2* registry, std::vector<uint8_t> input);
IOReturn sendAnswerInput(com_tolvern_korvibackup_main_v2* registry, std::vector<uint8_t> input);

}  // namespace korvi::kext::testing

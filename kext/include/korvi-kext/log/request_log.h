// The statistics record a virtual disk keeps of one finished request.
#pragma once

#include <cstdint>

namespace korvi::kext {

// Flags in the low 16 bits of the word; the device id sits in the high 16.
inline constexpr uint32_t kRequestLogPassedToDaemon = 0x1;
inline constexpr uint32_t kRequestLogAnsweredWithZeros = 0x2;
inline constexpr uint32_t kRequestLogWrite = 0x100;

struct RequestLog {
  uint32_t word = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t reserved = 0;
  uint64_t elapsedNanoseconds = 0;
};

}  // namespace korvi::kext

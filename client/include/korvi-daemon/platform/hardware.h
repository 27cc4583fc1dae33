// The machine's physical memory and processor count, as the system's kernel settings name them
// (hw.memsize, hw.logicalcpu).
#pragma once

#include <cstdint>

namespace Platform {

class Hardware {
 public:
  virtual ~Hardware();

  // The bytes of physical memory: 0, or -1 (`bytes` untouched) when the system does not say.
  // Safe from any thread.
  virtual int memoryBytes(uint64_t& bytes) const = 0;
  // The logical processors the system has: 0, or -1 (`count` untouched) when it does not say.
  // Safe from any thread.
  virtual int logicalCpuCount(int32_t& count) const = 0;
};

// The system's figures. Stateless; always available.
const Hardware& systemHardware();

// The figures in use: the system's unless a test installed others.
const Hardware& currentHardware();

// Installs `hardware` for the whole process (nullptr restores the system's) and returns the
// previously installed one (nullptr when it was the system's). The swap is atomic; the caller keeps
// `hardware` alive until it is replaced. Meant for tests only.
const Hardware* setHardwareForTesting(const Hardware* hardware);

}  // namespace Platform

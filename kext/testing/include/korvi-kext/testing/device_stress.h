// Overlapping writers and readers on one disk while a daemon thread answers in queue order from a model of the
// disk (its answers run past the read, a few of them past 2 MiB). Every 512-byte block a writer writes carries the
// write's version in all its words; writers of one 64 KiB stripe take turns, so versions of a block grow in completion
// order. A read fails when a block is torn or older than the newest write that completed before the read began.
#pragma once

#include <cstdint>
#include <string>

namespace korvi::kext::testing {

struct StressOptions {
  uint64_t deviceBytes = 4 * 1024 * 1024;
  int writers = 4;
  int readers = 4;
  int operationsPerThread = 300;
  bool withBitmap = true;  // the daemon supplies an all-clear bitmap first, so unwritten ranges read as zeros
  uint32_t seed = 1;
};

struct StressReport {
  uint64_t writes = 0;
  uint64_t reads = 0;
  uint64_t answers = 0;
  uint64_t violations = 0;
  std::string firstViolation;
};

StressReport runDeviceStress(const StressOptions& options);

}  // namespace korvi::kext::testing

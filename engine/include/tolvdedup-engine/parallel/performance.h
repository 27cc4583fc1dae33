// Per-stream stage counters in a named shared-memory segment of one repository, read
// back as speeds by the worker and by other processes.
//
// Segment "bkp-dedup-engine-speed" + lower-case MD5 hex of the root + "_", 124928
// bytes in the core's checked shared-memory folder: 256 slots of 488 bytes, slot =
// stream id. Slot: name[32] (all zero = free), startTime u64, then one
// ModuleCounters block per stage type at 40 + 32 * type. Host byte order; times are
// steady-clock microseconds.
//
// Concurrency: no lock. Every field is an aligned 64-bit word written with one
// atomic store or addition (several threads of one stage may add to doneAmount at
// once); readers load word by word and may mix moments across fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include <tolvdedup-engine/module/module.h>

namespace DedupEngine::Parallel {

inline constexpr size_t PERF_SLOT_SIZE = 488;
inline constexpr size_t PERF_SLOT_COUNT = 256;
inline constexpr size_t PERF_SEGMENT_SIZE = PERF_SLOT_SIZE * PERF_SLOT_COUNT;
inline constexpr size_t PERF_NAME_SIZE = 32;
inline constexpr size_t PERF_COUNTERS_OFFSET = 40;

struct StreamRecordHead {
  char name[PERF_NAME_SIZE];
  uint64_t startTime;

  std::chrono::steady_clock::time_point getStartTime() const;
  void setStartTime(std::chrono::steady_clock::time_point point);
};

struct ModuleCounters {
  uint64_t jobWaiting;
  uint64_t doneAmount;
  uint64_t idleTotal;
  uint64_t idleSince;  // 0 while busy
};

static_assert(sizeof(StreamRecordHead) == PERF_COUNTERS_OFFSET);
static_assert(sizeof(ModuleCounters) == 32);
static_assert(PERF_COUNTERS_OFFSET + MODULE_TYPE_COUNT * sizeof(ModuleCounters) == PERF_SLOT_SIZE);

// "bkp-dedup-engine-speed" + md5hex(root) + "_".
std::string get_shm_name(const tolvkit::Path& root);

// The counters of one stream slot. Owned by the stream, used by its chain's threads
// (each stage type by its own pool's threads). `type` must be 0 to 13.
class PerformanceWriter {
 public:
  // Zeroes `length` bytes at `buffer`, names the slot and starts every stage idle now.
  // A null buffer raises InvalidArgument "bad parameter". The buffer must outlive the writer.
  PerformanceWriter(void* buffer, size_t length, const std::string& name);
  // Zeroes the slot, which frees it.
  ~PerformanceWriter();
  PerformanceWriter(const PerformanceWriter&) = delete;
  PerformanceWriter& operator=(const PerformanceWriter&) = delete;

  void updateJobCounts(ModuleType type, uint64_t n);
  // Atomic addition.
  void updateDoneChunks(ModuleType type, uint64_t n);
  // DedupException "can not 'begin' multiple times" when already idle.
  void beginIdle(ModuleType type);
  // No-op while busy.
  void endIdle(ModuleType type);

  // Microseconds from `start` to now.
  static uint64_t endTime(std::chrono::steady_clock::time_point start);
  // Microseconds from `b` to `a`.
  static int64_t countDuration(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

 private:
  uint64_t* word(ModuleType type, size_t field) const;

  char* buffer_;
  size_t length_;
};

// Creates the repository's segment for the worker's lifetime and hands out slots.
class PerformanceWriterAllocator {
 public:
  // A stale file of that name in the folder is unlinked; the segment is then created
  // exclusively (mode 0600, no link followed) and zeroed. `dir` replaces the folder (tests).
  explicit PerformanceWriterAllocator(const tolvkit::Path& root, const tolvkit::Path& dir = tolvkit::SHMDIRPATH);
  // Unmaps and removes the segment.
  ~PerformanceWriterAllocator();
  PerformanceWriterAllocator(const PerformanceWriterAllocator&) = delete;
  PerformanceWriterAllocator& operator=(const PerformanceWriterAllocator&) = delete;

  // A writer over slot `streamId`, named "Agent". Must not outlive the allocator.
  std::unique_ptr<PerformanceWriter> alloc(uint8_t streamId);

 private:
  std::unique_ptr<tolvkit::ScopedSharedMem> shm_;
};

struct SpeedInfo {
  double speed = 0;
  double busySeconds = 0;
  double elapsedSeconds = 0;
  uint64_t jobWaiting = 0;
};

struct PerformanceRecord {
  static const std::vector<std::string> COLUMNS;
  static const std::vector<std::string> DETAIL_COLUMNS;

  // 0 jobWaiting, 1 done, 2 throughput + "/sec", 3 avgSpeed + "/sec", 4 idleTime; else "error".
  std::string getColumnVal(int column) const;

  uint64_t jobWaiting = 0;
  uint64_t doneAmount = 0;
  double avgSpeed = 0;
  double throughput = 0;
  uint64_t idleTime = 0;  // whole seconds
  ModuleType moduleType = ModuleType::Chunking;
};

struct StreamPerformance {
  StreamRecordHead head;
  std::vector<PerformanceRecord> records;  // 14, by stage type
};

// What a polling reader saw last; pass the same object to every call.
struct LastRecord {
  struct Slot {
    StreamRecordHead head{};
    std::vector<PerformanceRecord> records;  // empty: free or not read yet
  };
  std::chrono::steady_clock::time_point loadTime{};
  std::vector<Slot> slots = std::vector<Slot>(PERF_SLOT_COUNT);
};

// One entry per stage type. NotFound "[%s] not found stream id[%d]'s speed record" for
// an id outside 0..255 or a free slot; a missing segment raises FileNotExist.
std::map<ModuleType, SpeedInfo> loadSpeed(const tolvkit::Path& root, int streamId,
                                          const tolvkit::Path& dir = tolvkit::SHMDIRPATH);
// Every used slot, in slot order; updates `last` (free slots are cleared in it).
std::vector<StreamPerformance> loadPerformanceRecord(const tolvkit::Path& root, LastRecord& last,
                                                     const tolvkit::Path& dir = tolvkit::SHMDIRPATH);

// Busy share in percent, two decimals ("75.00"); "0.00" when nothing elapsed.
std::string strRatio(const SpeedInfo& info);
// Stage types 0, 2, 3, 5, 7, 9, 10 count bytes, the others chunks; others raise
// Exception "bad module id [%d]".
bool isBytesUnit(int type);
std::string strUnit(ModuleType type, double value);
// "1.00 KB"; factor 1024, two decimals; "" beyond 1024 TB.
std::string toByteUnit(double value);
// "999 C", "1 KC"; factor 1000, no decimals; "" beyond 1000 TC.
std::string toChunkUnit(double value);
std::string shortenPrecision(double value, int digits);

}  // namespace DedupEngine::Parallel

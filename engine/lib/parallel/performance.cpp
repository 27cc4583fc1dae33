/*
 * Publishes counters of running streams through a shared memory segment and turns them into speeds
 * on the reading side. The allocator creates the segment and hands out writers, one slot per
 * stream id; a writer stamps a name and start time, then changes its stage counters with atomic
 * operations. The load functions map the same segment read-only, take a slot with an all-zero name
 * as unused, and count busy time as elapsed minus idle. Both sides read one steady clock in
 * microseconds, so stored times can be compared between processes.
 */
#include <tolvdedup-engine/parallel/performance.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>

#include <tolvkit/checksum/md5.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Parallel {

namespace ex = tolvkit::exception;

namespace {

// O_EXCL makes creation fail when the name is taken, which is how the allocator notices a leftover
// segment; O_NOFOLLOW refuses a link in its place.
constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Word indexes inside one stage's counters. The idle-since word doubles as a state: 0 means busy,
// anything else is the time the idle period began.
constexpr size_t kJobWaiting = 0;
constexpr size_t kDoneAmount = 1;
constexpr size_t kIdleTotal = 2;
constexpr size_t kIdleSince = 3;

uint64_t nowMicros() {
  const timespec now = tolvkit::getSteadyTimestamp();
  return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000ULL;
}

std::chrono::steady_clock::time_point nowPoint() {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(nowMicros()));
}

// Mapped words are shared with other threads and processes: one atomic access each.
uint64_t load(const char* base, size_t offset) {
  // atomic_ref needs a non-const type, hence the cast; the access stays a read, as a PROT_READ
  // mapping requires. Relaxed order promises nothing about two words read one after the other.
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<char*>(base) + offset))
      .load(std::memory_order_relaxed);
}

size_t counterOffset(int type, size_t field) {
  return PERF_COUNTERS_OFFSET + sizeof(ModuleCounters) * static_cast<size_t>(type) + sizeof(uint64_t) * field;
}

std::unique_ptr<tolvkit::ScopedSharedMem> createSegment(const std::string& name, const tolvkit::Path& dir) {
  return std::make_unique<tolvkit::ScopedSharedMem>(name, kCreate, 0600, PERF_SEGMENT_SIZE, PROT_READ | PROT_WRITE,
                                                    MAP_SHARED, 0, dir);
}

std::unique_ptr<tolvkit::ScopedSharedMem> openSegment(const tolvkit::Path& root, const tolvkit::Path& dir) {
  return std::make_unique<tolvkit::ScopedSharedMem>(get_shm_name(root), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0,
                                                    PERF_SEGMENT_SIZE, PROT_READ, MAP_SHARED, 0, dir);
}

bool slotFree(const char* slot) {
  for (size_t i = 0; i < PERF_NAME_SIZE; ++i) {
    if (slot[i] != 0) return false;
  }
  return true;
}

StreamRecordHead readHead(const char* slot) {
  StreamRecordHead head{};
  std::memcpy(head.name, slot, PERF_NAME_SIZE);
  head.startTime = load(slot, PERF_NAME_SIZE);
  return head;
}

// Microseconds of the current idle period, 0 while busy.
uint64_t currentIdle(uint64_t idleSince, uint64_t now) {
  // The writer may start an idle period after the reader took `now`; the comparison then gives 0
  // where the unsigned difference would wrap.
  return idleSince != 0 && now > idleSince ? now - idleSince : 0;
}

// Divides by `step` until the value fits. The bound is inclusive, so with step 1024 the value 1024
// stays in the first unit while 1536 becomes 1.5 of the second. A value still too large in the
// fifth unit gives an empty text.
std::string withUnits(double value, double step, const char* const* units, int digits) {
  for (int i = 0; i < 5; ++i) {
    if (value <= step) return shortenPrecision(value, digits) + " " + units[i];
    value /= step;
  }
  return {};
}

}  // namespace

std::chrono::steady_clock::time_point StreamRecordHead::getStartTime() const {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(startTime));
}

void StreamRecordHead::setStartTime(std::chrono::steady_clock::time_point point) {
  startTime =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(point.time_since_epoch()).count());
}

// Writer and reader meet only through this name, so both must start from the same root text.
std::string get_shm_name(const tolvkit::Path& root) {
  return "bkp-dedup-engine-speed" + tolvkit::getMD5Hex(root.posix_str()) + "_";
}

PerformanceWriter::PerformanceWriter(void* buffer, size_t length, const std::string& name)
    : buffer_(static_cast<char*>(buffer)), length_(length) {
  if (buffer_ == nullptr) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  std::memset(buffer_, 0, length_);
  std::memcpy(buffer_, name.data(), std::min(name.size(), PERF_NAME_SIZE));
  const uint64_t now = nowMicros();
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(buffer_ + PERF_NAME_SIZE)).store(now);
  // Stages begin idle, from the same instant as the stream. One that gets no work then has idle
  // equal to elapsed, so its busy time comes out as 0.
  for (int t = 0; t < MODULE_TYPE_COUNT; ++t) {
    std::atomic_ref<uint64_t>(*word(static_cast<ModuleType>(t), kIdleSince)).store(now);
  }
}

// Clears the name along with the counters, which is what makes the slot read as unused. The
// mapping must still exist here.
PerformanceWriter::~PerformanceWriter() { std::memset(buffer_, 0, length_); }

uint64_t* PerformanceWriter::word(ModuleType type, size_t field) const {
  return reinterpret_cast<uint64_t*>(buffer_ + counterOffset(static_cast<int>(type), field));
}

void PerformanceWriter::updateJobCounts(ModuleType type, uint64_t n) {
  std::atomic_ref<uint64_t>(*word(type, kJobWaiting)).store(n, std::memory_order_relaxed);
}

// One atomic addition, so threads reporting for the same stage at once lose nothing.
void PerformanceWriter::updateDoneChunks(ModuleType type, uint64_t n) {
  std::atomic_ref<uint64_t>(*word(type, kDoneAmount)).fetch_add(n, std::memory_order_relaxed);
}

void PerformanceWriter::beginIdle(ModuleType type) {
  std::atomic_ref<uint64_t> since(*word(type, kIdleSince));
  // A fresh writer is already idle, so endIdle has to come first; a second begin would overwrite
  // the start and lose the time since.
  if (since.load(std::memory_order_relaxed) != 0) {
    TOLV_THROW(ex::DedupEngine::DedupException, "can not 'begin' multiple times");
  }
  since.store(nowMicros(), std::memory_order_relaxed);
}

// Moves the finished period into the idle total: begun at 1000000 and ended at 3000000, it adds
// 2000000. When the stage is already busy the call changes nothing.
void PerformanceWriter::endIdle(ModuleType type) {
  std::atomic_ref<uint64_t> since(*word(type, kIdleSince));
  const uint64_t start = since.load(std::memory_order_relaxed);
  if (start == 0) return;
  const uint64_t now = nowMicros();
  std::atomic_ref<uint64_t>(*word(type, kIdleTotal))
      .fetch_add(now > start ? now - start : 0, std::memory_order_relaxed);
  since.store(0, std::memory_order_relaxed);
}

uint64_t PerformanceWriter::endTime(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(countDuration(nowPoint(), start));
}

int64_t PerformanceWriter::countDuration(std::chrono::steady_clock::time_point a,
                                         std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(a - b).count();
}

PerformanceWriterAllocator::PerformanceWriterAllocator(const tolvkit::Path& root, const tolvkit::Path& dir) {
  const std::string name = get_shm_name(root);
  try {
    shm_ = createSegment(name, dir);
  } catch (const ex::FileExist&) {
    // A segment left by a crashed worker: replace it rather than write through whatever sits at the name.
    tolvkit::Path stale = dir;
    stale.join(name);
    // unlink removes the name itself, not what a link points to. ENOENT is accepted because the
    // name is then free as wanted.
    if (::unlink(stale.posix_str().c_str()) != 0 && errno != ENOENT) {
      TOLV_THROW_ERRNO(errno, "failed to unlink stale speed record[%s]", stale.posix_str().c_str());
    }
    // Still exclusive: if the name is taken again by now, FileExist leaves the constructor.
    shm_ = createSegment(name, dir);
  }
  shm_->bzero();
}

PerformanceWriterAllocator::~PerformanceWriterAllocator() = default;

// The 8-bit id keeps the offset within the 256 slots. A second writer for an id still in use would
// wipe the first one's counters, and a writer must be destroyed before this allocator, whose
// mapping it points into.
std::unique_ptr<PerformanceWriter> PerformanceWriterAllocator::alloc(uint8_t streamId) {
  char* base = static_cast<char*>(shm_->map->get());
  return std::make_unique<PerformanceWriter>(base + static_cast<size_t>(streamId) * PERF_SLOT_SIZE, PERF_SLOT_SIZE,
                                             "Agent");
}

std::map<ModuleType, SpeedInfo> loadSpeed(const tolvkit::Path& root, int streamId, const tolvkit::Path& dir) {
  const auto shm = openSegment(root, dir);
  const bool inRange = streamId >= 0 && streamId < static_cast<int>(PERF_SLOT_COUNT);
  // An id outside the range borrows slot 0 just to form a valid pointer; the check below throws
  // before that slot is read.
  const char* slot = static_cast<const char*>(shm->map->cget()) + (inRange ? streamId : 0) * PERF_SLOT_SIZE;
  if (!inRange || slotFree(slot)) {
    TOLV_THROW(ex::NotFound, "[%s] not found stream id[%d]'s speed record", root.posix_str().c_str(), streamId);
  }
  const uint64_t start = load(slot, PERF_NAME_SIZE);
  std::map<ModuleType, SpeedInfo> out;
  for (int t = 0; t < MODULE_TYPE_COUNT; ++t) {
    const uint64_t now = nowMicros();
    const double elapsed = static_cast<double>(now) - static_cast<double>(start);
    const double idle = static_cast<double>(load(slot, counterOffset(t, kIdleTotal))) +
                        static_cast<double>(currentIdle(load(slot, counterOffset(t, kIdleSince)), now));
    const double busy = elapsed - idle;
    SpeedInfo info;
    // 10 s elapsed, 6 s idle and 8000 done give 4 s busy and a speed of 2000 per second. Below 1
    // microsecond of busy time the division is skipped and the default values stand, the waiting
    // jobs included.
    if (busy >= 1) {
      info.busySeconds = busy / 1e6;
      info.speed = static_cast<double>(load(slot, counterOffset(t, kDoneAmount))) / info.busySeconds;
      info.jobWaiting = load(slot, counterOffset(t, kJobWaiting));
    }
    info.elapsedSeconds = elapsed / 1e6;
    out.emplace(static_cast<ModuleType>(t), info);
  }
  return out;
}

// Reports the slots in use, in id order. `last` carries amounts and time from one call to the
// next, so a poller must pass the same object again.
std::vector<StreamPerformance> loadPerformanceRecord(const tolvkit::Path& root, LastRecord& last,
                                                     const tolvkit::Path& dir) {
  const auto shm = openSegment(root, dir);
  const char* base = static_cast<const char*>(shm->map->cget());
  const uint64_t loadTime = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(last.loadTime.time_since_epoch()).count());
  std::vector<StreamPerformance> out;
  for (size_t i = 0; i < PERF_SLOT_COUNT; ++i) {
    const char* slot = base + i * PERF_SLOT_SIZE;
    LastRecord::Slot& kept = last.slots[i];
    if (slotFree(slot)) {
      // Forgetting the old amounts leaves the next stream in this slot no baseline from its
      // predecessor.
      std::memset(kept.head.name, 0, PERF_NAME_SIZE);
      kept.records.clear();
      continue;
    }
    StreamPerformance stream{readHead(slot), {}};
    for (int t = 0; t < MODULE_TYPE_COUNT; ++t) {
      const uint64_t now = nowMicros();
      const uint64_t idleTotal = load(slot, counterOffset(t, kIdleTotal));
      const double idle = static_cast<double>(idleTotal + currentIdle(load(slot, counterOffset(t, kIdleSince)), now));
      const double elapsed = static_cast<double>(now) - static_cast<double>(stream.head.startTime);
      PerformanceRecord r;
      r.moduleType = static_cast<ModuleType>(t);
      r.jobWaiting = load(slot, counterOffset(t, kJobWaiting));
      r.doneAmount = load(slot, counterOffset(t, kDoneAmount));
      r.avgSpeed = idle < elapsed ? static_cast<double>(r.doneAmount) / ((elapsed - idle) / 1e6) : 0;
      // The first sight of a stream has no earlier amount, so throughput keeps its default. Later,
      // 1024 before and 3072 now over 1 s give 2048.
      if (!kept.records.empty()) {
        const double seconds = static_cast<double>(now > loadTime ? now - loadTime : 0) / 1e6;
        const uint64_t before = kept.records[static_cast<size_t>(t)].doneAmount;
        // A new stream may have taken the slot between two calls: no negative speed.
        r.throughput = seconds > 0 && r.doneAmount >= before ? static_cast<double>(r.doneAmount - before) / seconds : 0;
      }
      // Whole seconds of finished periods: 2999999 microseconds give 2, and an idle period still
      // open is left out.
      r.idleTime = idleTotal / 1000000;
      stream.records.push_back(r);
    }
    // Kept only after the stage loop, which compares against the previous amounts.
    kept.head = stream.head;
    kept.records = stream.records;
    out.push_back(std::move(stream));
  }
  last.loadTime = nowPoint();
  return out;
}

std::string strRatio(const SpeedInfo& info) {
  const double ratio = info.elapsedSeconds == 0 ? 0 : info.busySeconds * 100 / info.elapsedSeconds;
  return shortenPrecision(ratio, 2);
}

// Names every stage number outright, so one added later throws until it is given a unit here.
bool isBytesUnit(int type) {
  switch (type) {
    case 0:
    case 2:
    case 3:
    case 5:
    case 7:
    case 9:
    case 10: return true;
    case 1:
    case 4:
    case 6:
    case 8:
    case 11:
    case 12:
    case 13: return false;
    default: TOLV_THROW(ex::Exception, "bad module id [%d]", type);
  }
}

std::string strUnit(ModuleType type, double value) {
  return isBytesUnit(static_cast<int>(type)) ? toByteUnit(value) : toChunkUnit(value);
}

std::string toByteUnit(double value) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  return withUnits(value, 1024, kUnits, 2);
}

std::string toChunkUnit(double value) {
  static const char* const kUnits[] = {"C", "KC", "MC", "GC", "TC"};
  return withUnits(value, 1000, kUnits, 0);
}

std::string shortenPrecision(double value, int digits) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(digits) << value;
  return out.str();
}

// Positions are the column numbers getColumnVal takes, so the order must match its cases.
const std::vector<std::string> PerformanceRecord::COLUMNS = {"job waiting", "done bytes", "throughput"};
const std::vector<std::string> PerformanceRecord::DETAIL_COLUMNS = {"job waiting", "done bytes", "throughput",
                                                                    "avg speed", "idle time"};

std::string PerformanceRecord::getColumnVal(int column) const {
  switch (column) {
    case 0: return std::to_string(jobWaiting);
    case 1: return strUnit(moduleType, static_cast<double>(doneAmount));
    case 2: return strUnit(moduleType, throughput) + "/sec";
    case 3: return strUnit(moduleType, avgSpeed) + "/sec";
    case 4: return std::to_string(idleTime);
    default: return "error";
  }
}

}  // namespace DedupEngine::Parallel

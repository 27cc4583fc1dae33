// Where a read of a virtual disk meets the daemon's answer. A read that misses leaves a pending entry and the
// device asks the daemon; the answer (update) fills the entry and the waiting read, polling, copies its bytes
// out. Writes passing through the device keep filled entries current and are recorded on pending entries whose
// window they touch, to be replayed onto the answer. Answers longer than the read are kept up to that window
// (at least 2 MiB), so the longer part is as current as the read itself. Entries the device answered itself
// (never-written ranges) are added filled.
//
// At most 50 filled entries remain after each update or append, the oldest evicted first. Pending entries are
// never evicted: an evicted one would be asked for again and could then be filled by the answer to the first
// request, which misses the writes recorded in between. For the same reason, when an answer fills an entry and
// makes pending entries of the same offset redundant, the answers still due for those are remembered and dropped
// on arrival (the daemon answers a device's reads in the order it popped them).
//
// Thread-safe: one lock around every operation. Callers that must order a write against the requests they queue
// (the device) call write() while holding their own lock; the cache never takes another lock.
#pragma once

#include <korvi-kext/platform/io_lock.h>
#include <korvi-kext/platform/io_malloc.h>
#include <korvi-kext/platform/io_memory_descriptor.h>

#include <cstdint>

namespace korvi::kext {

class com_tolvern_korvibackup_readcache_v2 {
 public:
  static constexpr int32_t kMaxEntries = 50;
  // The least span past a pending entry's offset over which writes are recorded and answers are kept.
  static constexpr uint64_t kPendingWindow = 2 * 1024 * 1024;

  enum ReadResult : int {
    kServed = 0,     // the bytes were copied into the descriptor
    kPending = 1,    // an entry holding the range waits for the daemon's answer
    kRequested = 2,  // a pending entry was made for the range: the caller asks the daemon
    kNoMemory = 3,   // no pending entry could be made
    kAbsent = 4,     // no entry holds the range (only when asked not to make one)
  };

  com_tolvern_korvibackup_readcache_v2() = default;
  com_tolvern_korvibackup_readcache_v2(const com_tolvern_korvibackup_readcache_v2&) = delete;
  com_tolvern_korvibackup_readcache_v2& operator=(const com_tolvern_korvibackup_readcache_v2&) = delete;
  ~com_tolvern_korvibackup_readcache_v2();

  // False when the lock cannot be had; the cache must not be used then.
  bool init();

  // Serves [offset, offset + length) into `descriptor` at position 0 from the first entry that holds all of it;
  // when none does, makes a pending entry for the range unless `makePending` is false.
  ReadResult read(uint64_t offset, uint64_t length, IOMemoryDescriptor* descriptor, bool makePending = true);
  // A write of `length` bytes at `offset`; the caller keeps `data`.
  void write(uint64_t offset, uint64_t length, const uint8_t* data);
  // The daemon's answer of `length` bytes at `offset` (`data` holds at least that many).
  void update(uint64_t offset, uint64_t length, KernelBuffer data);
  // A filled entry of `length` bytes at `offset` (`data` holds at least that many).
  void append(uint64_t offset, uint64_t length, KernelBuffer data);

  // Forgets the pending entry made for exactly this range, when its request could not be queued.
  void cancelPending(uint64_t offset, uint64_t length);

  int32_t count();
  // Whether a pending entry starts at `offset` (for tests and diagnostics).
  bool hasPendingAt(uint64_t offset);

 private:
  struct WriteRecord;
  struct Entry;
  struct DueAnswer {
    uint64_t offset;
    uint32_t count;
  };
  static constexpr int kMaxDueAnswers = 64;

  void unlinkLocked(Entry* previous, Entry* entry);
  void recycle();
  static void releaseEntry(Entry* entry);
  bool takeDueAnswerLocked(uint64_t offset);
  void addDueAnswerLocked(uint64_t offset);

  IOLock* lock_ = nullptr;
  int32_t count_ = 0;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  DueAnswer due_[kMaxDueAnswers] = {};
  int dueCount_ = 0;
};

}  // namespace korvi::kext

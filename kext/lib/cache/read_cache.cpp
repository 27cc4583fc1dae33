#include <korvi-kext/cache/read_cache.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace korvi::kext {

struct com_tolvern_korvibackup_readcache_v2::WriteRecord {
  uint64_t offset;
  uint64_t length;
  KernelBuffer data;
  WriteRecord* next;
};

struct com_tolvern_korvibackup_readcache_v2::Entry {
  uint64_t offset;
  uint64_t length;
  uint32_t hits;
  bool pending;
  KernelBuffer data;
  WriteRecord* writesHead;
  WriteRecord* writesTail;
  Entry* next;

  uint64_t end() const { return offset + length; }
  uint64_t windowEnd() const { return offset + std::max(length, kPendingWindow); }
};

namespace {

// Copies the part of the write [offset, offset + length) that falls in [into, into + intoLength).
void copyOverlap(uint8_t* target, uint64_t into, uint64_t intoLength, uint64_t offset, uint64_t length,
                 const uint8_t* data) {
  const uint64_t from = std::max(into, offset);
  const uint64_t to = std::min(into + intoLength, offset + length);
  if (from < to) std::memcpy(target + (from - into), data + (from - offset), to - from);
}

}  // namespace

com_tolvern_korvibackup_readcache_v2::~com_tolvern_korvibackup_readcache_v2() {
  while (head_ != nullptr) releaseEntry(std::exchange(head_, head_->next));
  if (lock_ != nullptr) IOLockFree(lock_);
}

bool com_tolvern_korvibackup_readcache_v2::init() {
  lock_ = IOLockAlloc();
  return lock_ != nullptr;
}

void com_tolvern_korvibackup_readcache_v2::releaseEntry(Entry* entry) {
  while (entry->writesHead != nullptr) delete std::exchange(entry->writesHead, entry->writesHead->next);
  delete entry;
}

void com_tolvern_korvibackup_readcache_v2::unlinkLocked(Entry* previous, Entry* entry) {
  (previous != nullptr ? previous->next : head_) = entry->next;
  if (tail_ == entry) tail_ = previous;
  --count_;
}

com_tolvern_korvibackup_readcache_v2::ReadResult com_tolvern_korvibackup_readcache_v2::read(
    uint64_t offset, uint64_t length, IOMemoryDescriptor* descriptor, bool makePending) {
  IOLockHolder hold(lock_);
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    if (entry->offset > offset || entry->end() < offset + length) continue;
    if (entry->pending) return kPending;
    if (length != 0) descriptor->writeBytes(0, entry->data.data() + (offset - entry->offset), length);
    ++entry->hits;
    return kServed;
  }
  if (!makePending) return kAbsent;
  auto* entry = new (std::nothrow) Entry{offset, length, 0, true, KernelBuffer(), nullptr, nullptr, nullptr};
  if (entry == nullptr) return kNoMemory;
  (tail_ != nullptr ? tail_->next : head_) = entry;
  tail_ = entry;
  ++count_;
  return kRequested;
}

void com_tolvern_korvibackup_readcache_v2::write(uint64_t offset, uint64_t length, const uint8_t* data) {
  if (length == 0) return;
  Entry* dropped = nullptr;
  {
    IOLockHolder hold(lock_);
    Entry* previous = nullptr;
    for (Entry* entry = head_; entry != nullptr;) {
      Entry* next = entry->next;
      if (!entry->pending) {
        copyOverlap(entry->data.data(), entry->offset, entry->length, offset, length, data);
      } else if (offset < entry->windowEnd() && entry->offset < offset + length) {
        // Only the part inside the window can reach the entry's answer.
        const uint64_t from = std::max(offset, entry->offset);
        const uint64_t to = std::min(offset + length, entry->windowEnd());
        KernelBuffer copy(to - from);
        auto* record =
            copy.valid() ? new (std::nothrow) WriteRecord{from, to - from, KernelBuffer(), nullptr} : nullptr;
        if (record == nullptr) {
          // Without the record the answer would be stale: forget the entry, so that its read asks again, after
          // this write.
          unlinkLocked(previous, entry);
          entry->next = dropped;
          dropped = entry;
          entry = next;
          continue;
        }
        std::memcpy(copy.data(), data + (from - offset), to - from);
        record->data = std::move(copy);
        (entry->writesTail != nullptr ? entry->writesTail->next : entry->writesHead) = record;
        entry->writesTail = record;
      }
      previous = entry;
      entry = next;
    }
  }
  while (dropped != nullptr) releaseEntry(std::exchange(dropped, dropped->next));
}

bool com_tolvern_korvibackup_readcache_v2::takeDueAnswerLocked(uint64_t offset) {
  for (int i = 0; i < dueCount_; ++i) {
    if (due_[i].offset != offset) continue;
    if (--due_[i].count == 0) {
      std::move(due_ + i + 1, due_ + dueCount_, due_ + i);
      --dueCount_;
    }
    return true;
  }
  return false;
}

void com_tolvern_korvibackup_readcache_v2::addDueAnswerLocked(uint64_t offset) {
  for (int i = 0; i < dueCount_; ++i) {
    if (due_[i].offset == offset) {
      ++due_[i].count;
      return;
    }
  }
  if (dueCount_ == kMaxDueAnswers) {
    std::move(due_ + 1, due_ + dueCount_, due_);
    --dueCount_;
  }
  due_[dueCount_++] = DueAnswer{offset, 1};
}

void com_tolvern_korvibackup_readcache_v2::update(uint64_t offset, uint64_t length, KernelBuffer data) {
  Entry* dropped = nullptr;
  {
    IOLockHolder hold(lock_);
    if (takeDueAnswerLocked(offset)) return;
    bool filled = false;
    Entry* previous = nullptr;
    for (Entry* entry = head_; entry != nullptr;) {
      Entry* next = entry->next;
      if (!entry->pending || entry->offset != offset || entry->length > length) {
        previous = entry;
        entry = next;
        continue;
      }
      if (!filled) {
        filled = true;
        entry->length = std::min(length, entry->windowEnd() - entry->offset);
        entry->data = std::move(data);
        entry->pending = false;
        for (WriteRecord* record = entry->writesHead; record != nullptr; record = record->next) {
          copyOverlap(entry->data.data(), entry->offset, entry->length, record->offset, record->length,
                      record->data.data());
        }
        while (entry->writesHead != nullptr) delete std::exchange(entry->writesHead, entry->writesHead->next);
        entry->writesTail = nullptr;
        previous = entry;
      } else {
        // A second request for the same range: its answer is still due and must not fill a later entry.
        unlinkLocked(previous, entry);
        entry->next = dropped;
        dropped = entry;
        addDueAnswerLocked(offset);
      }
      entry = next;
    }
  }
  while (dropped != nullptr) releaseEntry(std::exchange(dropped, dropped->next));
  recycle();
}

void com_tolvern_korvibackup_readcache_v2::append(uint64_t offset, uint64_t length, KernelBuffer data) {
  auto* entry = new (std::nothrow) Entry{offset, length, 1, false, std::move(data), nullptr, nullptr, nullptr};
  if (entry == nullptr) return;
  {
    IOLockHolder hold(lock_);
    (tail_ != nullptr ? tail_->next : head_) = entry;
    tail_ = entry;
    ++count_;
  }
  recycle();
}

void com_tolvern_korvibackup_readcache_v2::recycle() {
  for (;;) {
    Entry* oldest = nullptr;
    {
      IOLockHolder hold(lock_);
      if (count_ <= kMaxEntries) return;
      Entry* previous = nullptr;
      for (Entry* entry = head_; entry != nullptr; previous = entry, entry = entry->next) {
        if (entry->pending) continue;
        unlinkLocked(previous, entry);
        oldest = entry;
        break;
      }
      if (oldest == nullptr) return;
    }
    releaseEntry(oldest);
  }
}

void com_tolvern_korvibackup_readcache_v2::cancelPending(uint64_t offset, uint64_t length) {
  Entry* dropped = nullptr;
  {
    IOLockHolder hold(lock_);
    Entry* previous = nullptr;
    for (Entry* entry = head_; entry != nullptr; previous = entry, entry = entry->next) {
      if (entry->pending && entry->offset == offset && entry->length == length) {
        unlinkLocked(previous, entry);
        dropped = entry;
        break;
      }
    }
  }
  if (dropped != nullptr) releaseEntry(dropped);
}

int32_t com_tolvern_korvibackup_readcache_v2::count() {
  IOLockHolder hold(lock_);
  return count_;
}

bool com_tolvern_korvibackup_readcache_v2::hasPendingAt(uint64_t offset) {
  IOLockHolder hold(lock_);
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    if (entry->pending && entry->offset == offset) return true;
  }
  return false;
}

}  // namespace korvi::kext

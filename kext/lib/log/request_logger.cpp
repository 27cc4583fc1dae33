#include <korvi-kext/log/request_logger.h>
#include <korvi-kext/platform/little_endian.h>

#include <new>
#include <utility>

namespace korvi::kext {

bool RequestLogger::init(uint32_t capacity) {
  capacity_ = capacity == 0 ? 1 : capacity;
  lock_ = IOLockAlloc();
  return lock_ != nullptr;
}

RequestLogger::~RequestLogger() {
  while (head_ != nullptr) delete std::exchange(head_, head_->next);
  if (lock_ != nullptr) IOLockFree(lock_);
}

void RequestLogger::insertRequestLog(const RequestLog& record) {
  auto* node = new (std::nothrow) Node{record, nullptr};
  if (node == nullptr) return;
  Node* droppedNode = nullptr;
  {
    IOLockHolder hold(lock_);
    if (count_ >= static_cast<int32_t>(capacity_)) {
      droppedNode = head_;
      head_ = head_->next;
      if (head_ == nullptr) tail_ = nullptr;
      --count_;
      ++dropped_;
    }
    (tail_ != nullptr ? tail_->next : head_) = node;
    tail_ = node;
    ++count_;
  }
  delete droppedNode;
}

IOReturn RequestLogger::getLog(IOMemoryDescriptor* descriptor) {
  IOLockHolder hold(lock_);
  uint32_t k = 0;
  for (; k < kRecordsPerDrain && head_ != nullptr; ++k) {
    Node* node = head_;
    head_ = node->next;
    if (head_ == nullptr) tail_ = nullptr;
    --count_;
    // The five fields one by one: bytes 28-31 of the slot stay as the caller left them.
    uint8_t slot[28];
    putLittleEndian32(slot, node->record.word);
    putLittleEndian64(slot + 4, node->record.offset);
    putLittleEndian32(slot + 12, node->record.length);
    putLittleEndian32(slot + 16, 0);
    putLittleEndian64(slot + 20, node->record.elapsedNanoseconds);
    descriptor->writeBytes(static_cast<uint64_t>(k) * kSlotBytes, slot, sizeof slot);
    delete node;
  }
  if (k < kRecordsPerDrain) {
    uint8_t marker[4];
    putLittleEndian32(marker, kEndMarker);
    descriptor->writeBytes(static_cast<uint64_t>(k) * kSlotBytes, marker, sizeof marker);
  }
  return kIOReturnSuccess;
}

int32_t RequestLogger::count() {
  IOLockHolder hold(lock_);
  return count_;
}

uint64_t RequestLogger::dropped() {
  IOLockHolder hold(lock_);
  return dropped_;
}

}  // namespace korvi::kext

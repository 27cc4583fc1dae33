#include <korvi-kext/log/logger.h>
#include <korvi-kext/platform/io_time.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace korvi::kext {

bool Logger::init(uint32_t capacity) {
  capacity_ = capacity == 0 ? 1 : capacity;
  lock_ = IOLockAlloc();
  return lock_ != nullptr;
}

Logger::~Logger() {
  while (head_ != nullptr) delete std::exchange(head_, head_->next);
  if (lock_ != nullptr) IOLockFree(lock_);
}

void Logger::insertLog(const char* text) {
  if (text == nullptr) return;
  auto* node = new (std::nothrow) Node;
  if (node == nullptr) return;
  node->next = nullptr;
  Node* droppedNode = nullptr;
  {
    IOLockHolder hold(lock_);
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;
    clock_get_system_nanotime(&seconds, &nanoseconds);
    std::snprintf(node->line, sizeof node->line, "%06lu:%09d ", static_cast<unsigned long>(seconds),
                  static_cast<int>(nanoseconds));
    // The text starts at 17 whatever the prefix's width; one byte is kept for the NUL that ends the line.
    const size_t length = strnlen(text, kLineBytes - kTextOffset - 1);
    std::memcpy(node->line + kTextOffset, text, length);
    node->line[kTextOffset + length] = '\0';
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

IOReturn Logger::getLog(IOMemoryDescriptor* descriptor) {
  IOLockHolder hold(lock_);
  for (uint32_t k = 0; k < kLinesPerDrain && head_ != nullptr; ++k) {
    Node* node = head_;
    head_ = node->next;
    if (head_ == nullptr) tail_ = nullptr;
    --count_;
    descriptor->writeBytes(static_cast<uint64_t>(k) * kLineBytes, node->line, kLineBytes);
    delete node;
  }
  return kIOReturnSuccess;
}

int32_t Logger::count() {
  IOLockHolder hold(lock_);
  return count_;
}

uint64_t Logger::dropped() {
  IOLockHolder hold(lock_);
  return dropped_;
}

}  // namespace korvi::kext

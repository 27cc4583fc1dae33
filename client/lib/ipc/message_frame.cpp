#include <korvi-daemon/ipc/message_frame.h>

#include <algorithm>
#include <cstring>

#include <korvi-daemon/ipc/message_terminator.h>

namespace DomainIpc {

MessageFrame::MessageFrame(std::string& out, size_t keepLimit, size_t hardLimit)
    : out_(out), start_(out.size()), keepLimit_(std::min(keepLimit, hardLimit)), hardLimit_(hardLimit) {}

MessageFrame::Status MessageFrame::add(const char* data, size_t size) {
  if (std::memchr(data, '\0', size) != nullptr) return Status::kNul;
  out_.append(data, size);
  const size_t at = out_.find(kMessageTerminator, searchFrom_);
  if (at != std::string::npos) {
    received_ = dropped_ + (at - std::min(at, start_));
    if (received_ > hardLimit_) return Status::kTooLong;
    out_.resize(overKept_ ? start_ : at);
    return Status::kComplete;
  }
  received_ = dropped_ + (out_.size() - start_);
  if (received_ > hardLimit_ + kMessageTerminator.size()) return Status::kTooLong;
  if (received_ > keepLimit_) {
    // Only a tail that may hold the start of the terminator is kept.
    overKept_ = true;
    const size_t tail = kMessageTerminator.size() - 1;
    if (out_.size() - start_ > tail) {
      dropped_ += out_.size() - start_ - tail;
      out_.erase(start_, out_.size() - start_ - tail);
    }
  }
  searchFrom_ = out_.size() < kMessageTerminator.size() ? 0 : out_.size() - kMessageTerminator.size() + 1;
  return Status::kPartial;
}

}  // namespace DomainIpc

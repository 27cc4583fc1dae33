// The receiving side of the socket's framing: collects what arrives on one connection until the
// terminator of message_terminator.h. Past `keepLimit` bytes the text is no longer kept, only
// watched for the terminator, so that an oversized message can be answered without being held in
// memory; past `hardLimit` the message fails. Not thread-safe; one object per message.
#pragma once

#include <cstddef>
#include <string>

namespace DomainIpc {

class MessageFrame {
 public:
  enum class Status {
    kPartial,   // no terminator yet
    kComplete,  // the text before the first terminator is in `out` (or was dropped: see overKept())
    kNul,       // a NUL byte arrived: no message holds one
    kTooLong,   // more than `hardLimit` bytes came before any terminator
  };

  // Appends to `out` (owned by the caller, outliving this object); what `out` held before is
  // searched for the terminator too but not counted against the limits. `keepLimit` <= `hardLimit`.
  MessageFrame(std::string& out, size_t keepLimit, size_t hardLimit);

  // Takes the next `size` bytes that arrived. After kComplete `out` ends before the terminator.
  Status add(const char* data, size_t size);
  // The bytes that came so far (terminator and what follows it not counted once complete).
  size_t received() const { return received_; }
  // True when the message passed `keepLimit`: `out` then holds none of it.
  bool overKept() const { return overKept_; }

 private:
  std::string& out_;
  size_t start_;
  size_t keepLimit_;
  size_t hardLimit_;
  size_t searchFrom_ = 0;
  size_t received_ = 0;
  size_t dropped_ = 0;  // bytes of the message no longer in `out`
  bool overKept_ = false;
};

}  // namespace DomainIpc

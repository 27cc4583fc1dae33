// The frames of the user-client connection between the device host and its one client. Each frame is a u32
// body length, a u8 kind and the body, every integer little-endian:
//   call:  u64 call id, u32 selector, u32 n + n × u64 scalars, u32 n + n bytes of structure input,
//          u32 structure-output capacity, u32 scalar-output count
//   reply: u64 call id, i32 result, u32 n + n × u64 scalars, u32 n + n bytes of structure output
//          (a structure output passed as a memory descriptor travels only up to its last written byte: as in
//          the caller's own memory under a descriptor, the bytes from n to the call's capacity were not written)
//   close: no body (the client ends its connection in order)
// Calls of one connection may be answered out of order; the call id pairs them. Counts beyond the interface's
// limits make a stream malformed, so a peer's lengths never size an allocation past them.
//
// Pure functions and a decoder value: no I/O, no locks; one decoder per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace korvi::kext::wire {

inline constexpr uint32_t kMaxScalars = 16;
// Larger than the biggest structure of the interface: a 4 MiB request batch, a read answer of up to 1 MiB.
inline constexpr uint32_t kMaxStructureBytes = 64 * 1024 * 1024;

struct CallFrame {
  uint64_t callId = 0;
  uint32_t selector = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structureInput;
  uint32_t structureOutputCapacity = 0;
  uint32_t scalarOutputCount = 0;
  bool operator==(const CallFrame&) const = default;
};

struct ReplyFrame {
  uint64_t callId = 0;
  int32_t result = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structureOutput;
  bool operator==(const ReplyFrame&) const = default;
};

struct CloseFrame {
  bool operator==(const CloseFrame&) const = default;
};

using Frame = std::variant<CallFrame, ReplyFrame, CloseFrame>;

// The bytes of one frame; an empty vector for a frame beyond the limits (which no peer would accept).
std::vector<uint8_t> encodeFrame(const Frame& frame);
// The same bytes written into `out`, which keeps its capacity: a sender that reuses one buffer for its frames
// touches no fresh memory for each large one. False, with `out` empty, for a frame beyond the limits.
bool encodeFrame(const Frame& frame, std::vector<uint8_t>& out);

// The bytes of a reply's frame before its structure output's own bytes, written into `out` (which keeps its
// capacity): sent with the structure output right behind them, they make the same bytes as encodeFrame(reply),
// without copying a large structure into a frame first. False, with `out` empty, for a reply beyond the limits.
bool encodeReplyHead(const ReplyFrame& reply, std::vector<uint8_t>& out);

// Writes the structure output that came to the `capacity` bytes at `out`; the bytes past it keep what they held,
// as the caller's memory under a descriptor does. Bytes beyond the capacity are dropped.
void copyStructureOutput(const ReplyFrame& reply, uint8_t* out, size_t capacity);

// Cuts a byte stream into frames as its bytes arrive, in any pieces.
class FrameDecoder {
 public:
  // Appends received bytes. False once the stream is malformed; it stays so and yields no further frame.
  bool feed(const uint8_t* bytes, size_t length);
  // Room for `length` more bytes behind those received, for a reader that receives straight into the decoder
  // rather than copying each piece in; received() then appends the `length` bytes that arrived there (at most
  // the room asked for) and answers as feed does. The room is valid until the next call on the decoder.
  uint8_t* room(size_t length);
  bool received(size_t length);
  // The next whole frame, or nothing while one is incomplete or after the stream turned malformed.
  std::optional<Frame> next();
  bool malformed() const { return malformed_; }
  // Gives the decoder a buffer to hold the structure of the next reply it yields, which then reuses its memory:
  // a caller done with a large reply's structure hands it back instead of the next one being allocated afresh.
  void reuse(std::vector<uint8_t>&& buffer) { spare_ = std::move(buffer); }
  // Bytes received and not yet returned as frames.
  size_t pending() const { return end_ - consumed_; }

 private:
  std::vector<uint8_t> buffer_;  // bytes received up to end_; the rest is room kept for the next ones
  std::vector<uint8_t> spare_;
  size_t end_ = 0;
  size_t consumed_ = 0;
  bool malformed_ = false;
};

}  // namespace korvi::kext::wire

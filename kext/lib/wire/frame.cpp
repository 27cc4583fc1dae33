#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/wire/frame.h>

#include <algorithm>
#include <cstring>

namespace korvi::kext::wire {
namespace {

enum Kind : uint8_t { kCall = 1, kReply = 2, kClose = 3 };
constexpr size_t kPrefixBytes = 5;
// The largest body: a call with every limit reached.
constexpr size_t kMaxBodyBytes = 8 + 4 + 4 + 8 * kMaxScalars + 4 + kMaxStructureBytes + 4 + 4;

// Appends to a buffer the caller sized beforehand, so that a large structure is copied once.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : bytes(out) {}
  void u8(uint8_t v) { bytes.push_back(v); }
  void u32(uint32_t v) {
    uint8_t at[4];
    putLittleEndian32(at, v);
    bytes.insert(bytes.end(), at, at + 4);
  }
  void u64(uint64_t v) {
    uint8_t at[8];
    putLittleEndian64(at, v);
    bytes.insert(bytes.end(), at, at + 8);
  }
  void scalars(const std::vector<uint64_t>& values) {
    u32(static_cast<uint32_t>(values.size()));
    for (uint64_t v : values) u64(v);
  }
  void blob(const std::vector<uint8_t>& data) {
    u32(static_cast<uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  std::vector<uint8_t>& bytes;
};

class Reader {
 public:
  Reader(const uint8_t* at, size_t length) : at_(at), left_(length) {}
  bool u32(uint32_t& v) {
    if (left_ < 4) return false;
    v = getLittleEndian32(at_);
    skip(4);
    return true;
  }
  bool u64(uint64_t& v) {
    if (left_ < 8) return false;
    v = getLittleEndian64(at_);
    skip(8);
    return true;
  }
  bool scalars(std::vector<uint64_t>& values) {
    uint32_t n = 0;
    if (!u32(n) || n > kMaxScalars || left_ < 8ull * n) return false;
    values.resize(n);
    for (uint64_t& v : values) u64(v);
    return true;
  }
  bool blob(std::vector<uint8_t>& data) {
    uint32_t n = 0;
    if (!u32(n) || n > kMaxStructureBytes || left_ < n) return false;
    data.assign(at_, at_ + n);
    skip(n);
    return true;
  }
  bool done() const { return left_ == 0; }

 private:
  void skip(size_t n) {
    at_ += n;
    left_ -= n;
  }
  const uint8_t* at_;
  size_t left_;
};

bool withinLimits(const std::vector<uint64_t>& scalars, const std::vector<uint8_t>& structure) {
  return scalars.size() <= kMaxScalars && structure.size() <= kMaxStructureBytes;
}

std::optional<Frame> parse(uint8_t kind, const uint8_t* body, size_t length, std::vector<uint8_t>& spare) {
  Reader in(body, length);
  if (kind == kClose) {
    if (!in.done()) return std::nullopt;
    return CloseFrame{};
  }
  if (kind == kCall) {
    CallFrame call;
    if (!in.u64(call.callId) || !in.u32(call.selector) || !in.scalars(call.scalars) || !in.blob(call.structureInput) ||
        !in.u32(call.structureOutputCapacity) || !in.u32(call.scalarOutputCount) || !in.done() ||
        call.structureOutputCapacity > kMaxStructureBytes || call.scalarOutputCount > kMaxScalars) {
      return std::nullopt;
    }
    return call;
  }
  if (kind == kReply) {
    ReplyFrame reply;
    reply.structureOutput.swap(spare);
    uint32_t result = 0;
    if (!in.u64(reply.callId) || !in.u32(result) || !in.scalars(reply.scalars) || !in.blob(reply.structureOutput) ||
        !in.done()) {
      return std::nullopt;
    }
    reply.result = static_cast<int32_t>(result);
    return reply;
  }
  return std::nullopt;
}

}  // namespace

void copyStructureOutput(const ReplyFrame& reply, uint8_t* out, size_t capacity) {
  const size_t came = std::min(capacity, reply.structureOutput.size());
  if (came != 0) std::memcpy(out, reply.structureOutput.data(), came);
}

std::vector<uint8_t> encodeFrame(const Frame& frame) {
  std::vector<uint8_t> out;
  encodeFrame(frame, out);
  return out;
}

bool encodeFrame(const Frame& frame, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t kind = kClose;
  size_t bodyBytes = 0;
  const auto* call = std::get_if<CallFrame>(&frame);
  const auto* reply = std::get_if<ReplyFrame>(&frame);
  if (call != nullptr) {
    if (!withinLimits(call->scalars, call->structureInput) || call->structureOutputCapacity > kMaxStructureBytes ||
        call->scalarOutputCount > kMaxScalars) {
      return false;
    }
    kind = kCall;
    bodyBytes = 8 + 4 + 4 + 8 * call->scalars.size() + 4 + call->structureInput.size() + 4 + 4;
  } else if (reply != nullptr) {
    if (!withinLimits(reply->scalars, reply->structureOutput)) return false;
    kind = kReply;
    bodyBytes = 8 + 4 + 4 + 8 * reply->scalars.size() + 4 + reply->structureOutput.size();
  }
  out.reserve(kPrefixBytes + bodyBytes);
  Writer body(out);
  body.u32(static_cast<uint32_t>(bodyBytes));
  body.u8(kind);
  if (call != nullptr) {
    body.u64(call->callId);
    body.u32(call->selector);
    body.scalars(call->scalars);
    body.blob(call->structureInput);
    body.u32(call->structureOutputCapacity);
    body.u32(call->scalarOutputCount);
  } else if (reply != nullptr) {
    body.u64(reply->callId);
    body.u32(static_cast<uint32_t>(reply->result));
    body.scalars(reply->scalars);
    body.blob(reply->structureOutput);
  }
  return true;
}

bool encodeReplyHead(const ReplyFrame& reply, std::vector<uint8_t>& out) {
  out.clear();
  if (!withinLimits(reply.scalars, reply.structureOutput)) return false;
  const size_t headBytes = 8 + 4 + 4 + 8 * reply.scalars.size() + 4;
  out.reserve(kPrefixBytes + headBytes);
  Writer head(out);
  head.u32(static_cast<uint32_t>(headBytes + reply.structureOutput.size()));
  head.u8(kReply);
  head.u64(reply.callId);
  head.u32(static_cast<uint32_t>(reply.result));
  head.scalars(reply.scalars);
  head.u32(static_cast<uint32_t>(reply.structureOutput.size()));
  return true;
}

bool FrameDecoder::feed(const uint8_t* bytes, size_t length) {
  if (malformed_) return false;
  if (length != 0) std::memcpy(room(length), bytes, length);
  return received(length);
}

uint8_t* FrameDecoder::room(size_t length) {
  // Bytes already handed out are dropped before the buffer grows, so it holds about one frame.
  if (consumed_ > 0 && consumed_ * 2 >= end_) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, end_ - consumed_);
    end_ -= consumed_;
    consumed_ = 0;
  }
  if (buffer_.size() - end_ < length) buffer_.resize(end_ + length);
  return buffer_.data() + end_;
}

bool FrameDecoder::received(size_t length) {
  if (malformed_) return false;
  end_ += std::min(length, buffer_.size() - end_);
  if (pending() >= 4 && getLittleEndian32(buffer_.data() + consumed_) > kMaxBodyBytes) malformed_ = true;
  return !malformed_;
}

std::optional<Frame> FrameDecoder::next() {
  if (malformed_ || pending() < kPrefixBytes) return std::nullopt;
  const uint8_t* at = buffer_.data() + consumed_;
  const uint32_t bodyBytes = getLittleEndian32(at);
  if (bodyBytes > kMaxBodyBytes) {
    malformed_ = true;
    return std::nullopt;
  }
  if (pending() - kPrefixBytes < bodyBytes) return std::nullopt;
  std::optional<Frame> frame = parse(at[4], at + kPrefixBytes, bodyBytes, spare_);
  if (!frame) {
    malformed_ = true;
    buffer_.clear();
    end_ = 0;
    consumed_ = 0;
    return std::nullopt;
  }
  consumed_ += kPrefixBytes + bodyBytes;
  if (pending() >= 4 && getLittleEndian32(buffer_.data() + consumed_) > kMaxBodyBytes) malformed_ = true;
  return frame;
}

}  // namespace korvi::kext::wire

// Framing of the engine worker protocol. A frame is a 4-byte little-endian length N and
// N bytes of a Boost.Serialization text archive holding one object; a message is a
// Header frame followed by one body frame.
//
// A MessageWrapper belongs to one connected socket descriptor (not owned) and is not
// locked: one thread at a time sends and receives through it. The blocking calls raise
// the class that check_socket_err maps the socket failure to (Disconnect when the peer
// went away), DedupException on a short transfer, InvalidArgument on a frame that does
// not decode or is longer than kMaxFrameBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tolvdedup-engine/worker/protocol/protocol.h>

namespace DedupEngine::Worker {

// No message of this protocol comes near it; a longer length is a broken or hostile peer
// and is refused before anything is allocated.
inline constexpr uint32_t kMaxFrameBytes = 16u << 20;

struct ConstBuffer {
  const void* data;
  size_t size;
};
using GatherList = std::vector<ConstBuffer>;

// The archive text of `obj`: the archive header, the type prefix, the fields; no line end.
// Defined for Header and every body type of protocol.h.
template <class T>
std::string toArchiveText(const T& obj);
// Decodes one archive of T; false (after an error line) when the text does not decode.
template <class T>
bool fromArchiveText(const char* data, size_t size, T& obj);

class MessageWrapper {
 public:
  explicit MessageWrapper(int fd = -1) : fd_(fd) {}
  void setFd(int fd) { fd_ = fd; }
  int fd() const { return fd_; }

  // Writes obj's archive into `text`, `lenSize` bytes of its length into `lenBuf`, and
  // appends both to `gather`; text and lenBuf must stay untouched until written.
  template <class T>
  static void serialize_into_buffer(const T& obj, size_t lenSize, void* lenBuf, std::string& text, GatherList& gather) {
    text = toArchiveText(obj);
    putLength(text.size(), lenSize, lenBuf);
    gather.push_back({lenBuf, lenSize});
    gather.push_back({text.data(), text.size()});
  }

  // Writes every buffer in order; returns when all bytes went.
  void sync_write(const GatherList& gather);
  // Reads exactly n bytes.
  void sync_read(void* buf, size_t n);

  // Reads one frame into obj; `len` is the frame length when the caller already read
  // the 4 length bytes, 0 to read them here.
  template <class T>
  void deserialize(T& obj, unsigned len) {
    readFrame(len);
    if (!deserialize_data(recvData_, obj)) failedToDecode(recvData_.size());
  }

  template <class T>
  static bool deserialize_data(const std::vector<char>& data, T& obj) {
    return fromArchiveText(data.data(), data.size(), obj);
  }

  // The receive buffers, for readers that fill them themselves (the worker's sessions).
  unsigned char* lenBuf() { return lenBuf_; }
  std::vector<char>& recvData() { return recvData_; }

  // The length held in `lenBuf`; InvalidArgument above kMaxFrameBytes.
  static uint32_t frameLength(const unsigned char* lenBuf);

 private:
  static void putLength(size_t length, size_t lenSize, void* lenBuf);
  void readFrame(unsigned len);
  [[noreturn]] static void failedToDecode(size_t len);

  int fd_;
  unsigned char lenBuf_[4] = {};
  std::vector<char> recvData_;
};

}  // namespace DedupEngine::Worker

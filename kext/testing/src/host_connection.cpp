/*
 * Carries calls to the device host over a Unix stream socket. call() gives each frame an id, sends
 * it and sleeps; a single reader thread decodes what arrives and files replies by id, so they may
 * come in any order. writeMutex_ keeps frames whole on the stream, while mutex_ guards ids and
 * replies and is not held during a send. When the stream ends, the reader sets ended_ and wakes
 * all waiting calls.
 */
#include <korvi-kext/testing/host_connection.h>

#include <korvi-kext/platform/little_endian.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvi::kext::testing {

std::unique_ptr<HostConnection> HostConnection::connect(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, so at least one zero byte of the cleared address stays
  // behind it as its end.
  if (socketPath.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HostConnection>(new HostConnection(fd));
}

HostConnection::HostConnection(int fd) : fd_(fd) {
  // Started in the body, when all members exist, since the reader uses the mutex, the map and the
  // condition at once.
  reader_ = std::thread([this] { readReplies(); });
}

HostConnection::~HostConnection() {
  if (!closedHere_) close();
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes a reader blocked in recv. The descriptor is closed only after the join, so
  // its number cannot be reused while the reader still has it.
  reader_.join();
  ::close(fd_);
}

bool HostConnection::send(const wire::Frame& frame) {
  const std::vector<uint8_t> bytes = wire::encodeFrame(frame);
  // Held until the last byte: ::send may take part of a frame, and another thread's bytes in
  // between would garble the stream.
  std::lock_guard lock(writeMutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a host that has gone gives an error here instead of a SIGPIPE that would
    // end the test.
    const ssize_t wrote = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  // A frame that encodes to nothing counts as not sent, so that call() does not wait for a reply
  // to it.
  return !bytes.empty();
}

std::optional<wire::ReplyFrame> HostConnection::call(uint32_t selector, std::vector<uint64_t> scalars,
                                                     std::vector<uint8_t> structureInput,
                                                     uint32_t structureOutputCapacity, uint32_t scalarOutputCount) {
  wire::CallFrame frame;
  {
    std::lock_guard lock(mutex_);
    frame.callId = nextCallId_++;
  }
  frame.selector = selector;
  frame.scalars = std::move(scalars);
  frame.structureInput = std::move(structureInput);
  frame.structureOutputCapacity = structureOutputCapacity;
  frame.scalarOutputCount = scalarOutputCount;
  const uint64_t id = frame.callId;
  if (ended_ || !send(frame)) return std::nullopt;
  std::unique_lock lock(mutex_);
  // A reply that came before this lock is already in the map and ends the wait at once. The map is
  // searched even after the end, so a reply received before it still reaches its caller.
  replied_.wait(lock, [&] { return ended_ || replies_.count(id) != 0; });
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  wire::ReplyFrame reply = std::move(it->second);
  replies_.erase(it);
  std::vector<uint8_t> whole(structureOutputCapacity);
  wire::copyStructureOutput(reply, whole.data(), whole.size());
  reply.structureOutput = std::move(whole);
  return reply;
}

void HostConnection::close() {
  // The first close() or abandon() wins: after abandon() no close frame follows, not even from the
  // destructor.
  if (closedHere_.exchange(true)) return;
  send(wire::CloseFrame{});
  ::shutdown(fd_, SHUT_WR);
}

void HostConnection::abandon() {
  if (closedHere_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void HostConnection::readReplies() {
  wire::FrameDecoder decoder;
  std::vector<uint8_t> chunk(256 * 1024);
  for (;;) {
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !decoder.feed(chunk.data(), static_cast<size_t>(got))) break;
    // One recv may bring several frames or a part of one, so whole frames are taken until the
    // decoder has none left.
    while (auto frame = decoder.next()) {
      if (auto* reply = std::get_if<wire::ReplyFrame>(&*frame)) {
        std::lock_guard lock(mutex_);
        replies_[reply->callId] = std::move(*reply);
        replied_.notify_all();
      }
    }
  }
  // Though ended_ is atomic, it is set under the mutex: a call between its check and its sleep
  // would otherwise miss the wake-up and wait forever.
  std::lock_guard lock(mutex_);
  ended_ = true;
  replied_.notify_all();
}

uint32_t addDisk(HostConnection& connection, const std::string& name, uint64_t size, bool writeProtect) {
  // The registration record: the name (at most 95 bytes, NUL-ended), the size, the write-protect flag.
  std::vector<uint8_t> record(112, 0);
  std::memcpy(record.data(), name.data(), std::min<size_t>(name.size(), 95));
  putLittleEndian64(record.data() + 96, size);
  record[104] = writeProtect ? 1 : 0;
  auto added = connection.call(5, {}, record, 0, 1);
  if (!added || added->result != 0 || added->scalars.empty()) return 0;
  // The scalar that call 5 returned, less one, selects the record to fetch: 3 asks for record 2.
  // The device id is the record's first four bytes.
  auto info = connection.call(3, {added->scalars.at(0) - 1}, {}, 112, 0);
  if (!info || info->result != 0 || info->structureOutput.size() < 4) return 0;
  return getLittleEndian32(info->structureOutput.data());
}

}  // namespace korvi::kext::testing

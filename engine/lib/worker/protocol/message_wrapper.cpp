#include <tolvdedup-engine/worker/protocol/message_wrapper.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

#include "worker_log.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {

// A socket that an event loop also serves is non-blocking; the blocking calls wait here.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) check_socket_errno(errno);
  }
}

}  // namespace

void MessageWrapper::putLength(size_t length, size_t lenSize, void* lenBuf) {
  // The length travels in the host order of the x86_64 build, which is little-endian.
  const auto n = static_cast<uint32_t>(length);
  unsigned char bytes[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::memcpy(lenBuf, bytes, lenSize < 4 ? lenSize : 4);
}

uint32_t MessageWrapper::frameLength(const unsigned char* lenBuf) {
  const uint32_t n = static_cast<uint32_t>(lenBuf[0]) | static_cast<uint32_t>(lenBuf[1]) << 8 |
                     static_cast<uint32_t>(lenBuf[2]) << 16 | static_cast<uint32_t>(lenBuf[3]) << 24;
  if (n > kMaxFrameBytes) TOLV_THROW(ex::InvalidArgument, "frame length [%u] exceeds limit [%u]", n, kMaxFrameBytes);
  return n;
}

void MessageWrapper::sync_write(const GatherList& gather) {
  size_t total = 0;
  std::vector<iovec> iov;
  iov.reserve(gather.size());
  for (const ConstBuffer& b : gather) {
    total += b.size;
    if (b.size > 0) iov.push_back({const_cast<void*>(b.data), b.size});
  }
  size_t written = 0;
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = iov.size() - first;
    // MSG_NOSIGNAL: a peer that went away is an EPIPE error, never a SIGPIPE.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd_, POLLOUT);
        continue;
      }
      check_socket_errno(errno);
    }
    written += static_cast<size_t>(n);
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  if (written != total) {
    TOLV_THROW(ex::DedupEngine::DedupException, "write size[%zd] is not equal to data size[%d]", written,
               static_cast<int>(total));
  }
}

void MessageWrapper::sync_read(void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t m = ::recv(fd_, static_cast<char*>(buf) + got, n - got, 0);
    if (m < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd_, POLLIN);
        continue;
      }
      check_socket_errno(errno);
    }
    if (m == 0) TOLV_THROW(ex::Disconnect, "disconnect. err[End of file]");
    got += static_cast<size_t>(m);
  }
}

void MessageWrapper::readFrame(unsigned len) {
  if (len == 0) {
    sync_read(lenBuf_, sizeof lenBuf_);
    len = frameLength(lenBuf_);
  } else if (len > kMaxFrameBytes) {
    TOLV_THROW(ex::InvalidArgument, "frame length [%u] exceeds limit [%u]", len, kMaxFrameBytes);
  }
  recvData_.resize(len);
  sync_read(recvData_.data(), len);
}

void MessageWrapper::failedToDecode(size_t len) {
  TOLV_THROW(ex::InvalidArgument, "failed to deserialize data [%zd]", len);
}

}  // namespace DedupEngine::Worker

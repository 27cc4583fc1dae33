#include <tolvdedup-engine/worker/client.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/tool_timer.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

Client::Client() = default;

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::connect(const std::string& path) {
  if (path.size() > kMaxSocketPathBytes) {
    tolvkit::exception::throwErrnoError(ENAMETOOLONG, "socket path too long [%s]", path.c_str());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd_ < 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) check_socket_errno(errno);
    wrapper_.setFd(fd_);
  }
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) check_socket_errno(errno);
}

template <class T>
void Client::sendRequest(Command cmd, const T& request) {
  Header header;
  header.cmd = cmd;
  gather_.clear();
  MessageWrapper::serialize_into_buffer(header, 4, headerLen_, headerText_, gather_);
  MessageWrapper::serialize_into_buffer(request, 4, bodyLen_, bodyText_, gather_);
  wrapper_.sync_write(gather_);
  gather_.clear();
}

uint32_t Client::_waitFirstLen(long long timeoutMilli) {
  const bool unlimited = timeoutMilli == 0 || timeoutMilli == LLONG_MIN;
  // poll, not select: a descriptor numbered 1024 or above must not overrun an fd_set.
  const int waitMs = unlimited ? -1 : timeoutMilli > INT_MAX ? INT_MAX : static_cast<int>(timeoutMilli);
  pollfd p{fd_, POLLIN, 0};
  int rc;
  for (;;) {
    rc = ::poll(&p, 1, waitMs);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc == 0) TOLV_THROW(ex::Timeout, "timeout, failed to select fd[%d], timeoutMilli[%lld]", fd_, timeoutMilli);
  if (rc < 0) ex::throwErrnoError(errno, "failed to select fd[%d], ret[%d]", fd_, rc);
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    ex::throwErrnoError(errno, "read socket is not set, fd[%d]", fd_);
  }
  int available = 0;
  if (::ioctl(fd_, FIONREAD, &available) != 0) check_socket_errno(errno);
  if (available == 0) {
    TOLV_THROW(ex::Disconnect, "socket eof / disconnected, maybe engine worker is killed or coredump, fd[%d]", fd_);
  }
  wrapper_.sync_read(wrapper_.lenBuf(), 4);
  return MessageWrapper::frameLength(wrapper_.lenBuf());
}

long long Client::_getElapseTime(tolvkit::ToolTimer& timer) {
  int64_t seconds = 0;
  int64_t micros = 0;
  timer.end(seconds, micros);
  const long long total = seconds * 1000000 + micros;
  if (total < 0) TOLV_THROW(ex::Exception, "elapse time should >= 0 [%lld]", total);
  return total / 1000;
}

template <class T>
void Client::recvResponse(Command cmd, T& response, ResponseCmd::Notify& notify, long long& timeoutMilli) {
  try {
    tolvkit::ToolTimer timer;
    timer.start();
    const uint32_t firstLen = _waitFirstLen(timeoutMilli);
    if (firstLen == 0) {
      TOLV_THROW(ex::Exception, "failed to wait first payload's length: [%d], timeoutMilli: [%lld]", 0, timeoutMilli);
    }
    _syncReadResponse(cmd, response, notify, firstLen);
    const long long elapsed = _getElapseTime(timer);
    timeoutMilli = timeoutMilli >= elapsed ? timeoutMilli - elapsed : 0;
  } catch (const ex::Timeout&) {
    timeoutMilli = 0;
    throw;
  }
}

template <class T>
void Client::_syncReadResponse(Command cmd, T& response, ResponseCmd::Notify& notify, unsigned firstLen) {
  Header h;
  wrapper_.deserialize(h, firstLen);
  if (h.cmd == CMD_NOTIFY) {
    wrapper_.deserialize(notify, 0);
    TOLV_LOG_TO(::Logger::DEFAULT_NAME, ::Logger::LEVEL_INFO, "[INFO]", "engine_worker", "[%d] recv notify: err[%s]",
                static_cast<int>(CMD_NOTIFY), notify.err.c_str());
    wrapper_.deserialize(h, 0);
  } else if (h.flag || h.cmd != cmd) {
    TOLV_THROW(ex::Exception, "bad response: [%d], response_cmd: [%d], need cmd: [%d]", h.flag ? 1 : 0, h.cmd,
               static_cast<int>(cmd));
  } else {
    notify.err.clear();
  }
  wrapper_.deserialize(response, 0);
}

void completeWorkerProcess(std::unique_ptr<Client>& control) {
  if (!control) TOLV_THROW(ex::Exception, "no control client to complete worker");
  control->sendRequest(CMD_COMPLETE_WORKER, RequestCmd::CompleteWorker{});
  ResponseCmd::CompleteWorker response;
  ResponseCmd::Notify notify;
  long long timeout = LLONG_MIN;
  control->recvResponse(CMD_COMPLETE_WORKER, response, notify, timeout);
  TOLV_LOG_DEBUG("response of complete worker, err[%s]", response.err.c_str());
  throwIfErr(response.err);
}

#define KORVI_CLIENT_CALL(Name)                                                                                 \
  template void Client::sendRequest<RequestCmd::Name>(Command, const RequestCmd::Name&);                        \
  template void Client::recvResponse<ResponseCmd::Name>(Command, ResponseCmd::Name&, ResponseCmd::Notify&,      \
                                                        long long&);                                            \
  template void Client::_syncReadResponse<ResponseCmd::Name>(Command, ResponseCmd::Name&, ResponseCmd::Notify&, \
                                                             unsigned);
KORVI_CLIENT_CALL(CheckConnectionAccept)
KORVI_CLIENT_CALL(OpenWorkerStream)
KORVI_CLIENT_CALL(CloseWorkerStream)
KORVI_CLIENT_CALL(Open)
KORVI_CLIENT_CALL(WriteShm)
KORVI_CLIENT_CALL(Close)
KORVI_CLIENT_CALL(CheckPoint)
KORVI_CLIENT_CALL(Read)
KORVI_CLIENT_CALL(QuerySpeed)
KORVI_CLIENT_CALL(BackupProgress)
KORVI_CLIENT_CALL(ChangeUploadRate)
KORVI_CLIENT_CALL(GetWorkerStatistic)
KORVI_CLIENT_CALL(CompleteWorker)
#undef KORVI_CLIENT_CALL

}  // namespace DedupEngine::Worker

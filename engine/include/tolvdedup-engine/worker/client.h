// The client end of one engine worker socket: a blocking Unix stream connection on which
// the caller sends a request message and then waits for its response.
//
// Not copyable, not locked: one thread at a time. Failures leave the connection as it
// was; a caller that loses the worker builds a new Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/platform/socket_path.h>

#include <tolvdedup-engine/worker/protocol/message_wrapper.h>

namespace tolvkit {
class ToolTimer;
}

namespace DedupEngine::Worker {

using tolvkit::platform::kMaxSocketPathBytes;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A missing socket file raises Disconnect, one without a listener FailedConnect, a path
  // longer than kMaxSocketPathBytes the errno error of ENAMETOOLONG.
  void connect(const std::string& path);

  // Sends Header {cmd, false, 0} and `request` in one write.
  template <class T>
  void sendRequest(Command cmd, const T& request);

  // Waits for the response to `cmd`; a notice (CMD_NOTIFY) ahead of it lands in `notify`,
  // which is emptied otherwise. `timeoutMilli` bounds only the wait for the first bytes
  // (0 and INT64_MIN: no limit) and is lowered by the time spent; Timeout leaves it 0.
  // The `err` fields are the caller's: see throwIfErr.
  template <class T>
  void recvResponse(Command cmd, T& response, ResponseCmd::Notify& notify, long long& timeoutMilli);
  template <class T>
  void _syncReadResponse(Command cmd, T& response, ResponseCmd::Notify& notify, unsigned firstLen);

  // Waits until the socket is readable and reads the first frame length. Timeout when
  // nothing came in time, Disconnect when the worker closed its end.
  uint32_t _waitFirstLen(long long timeoutMilli);
  // Stops `timer` and returns the whole milliseconds elapsed.
  static long long _getElapseTime(tolvkit::ToolTimer& timer);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  MessageWrapper wrapper_;
  unsigned char headerLen_[4] = {};
  unsigned char bodyLen_[4] = {};
  std::string headerText_;
  std::string bodyText_;
  GatherList gather_;
};

// Asks a worker over its control socket to complete and rethrows its answer's error.
void completeWorkerProcess(std::unique_ptr<Client>& control);

}  // namespace DedupEngine::Worker

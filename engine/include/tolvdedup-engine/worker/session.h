// The common base of the worker's data and control sessions: one accepted connection,
// its handler table (one entry per command number) and the asynchronous receive loop
// that reads one message after another and runs the handler of its command.
//
// Threading: everything runs on the thread that runs the worker's io_context; other
// threads reach a session only by posting onto it. Lifetime: the session is held by
// shared_ptr (create it with std::make_shared); each pending read holds it, so a session
// that ends with a read pending stays alive until that read's completion has run.
// Failures inside a completion are logged and end the session through endSession();
// nothing is sent to the peer from here.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include <tolvdedup-engine/worker/protocol/message_wrapper.h>

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}
namespace tolvkit::exception {
class Exception;
}

namespace DedupEngine::Worker {

struct RequestHandler {
  enum Type : int32_t { REQ_NONE = 0, REQ_RESP = 1, REQ_ONLY = 2 };

  std::shared_ptr<Request> request;  // null: the session does not serve the command
  std::shared_ptr<Response> response;
  std::function<void(Request&, bool& stopRecv)> reqOnlyHandler;
  std::function<void(Request&, Response&, bool& stopRecv)> reqRespHandler;
  int32_t splitSize = 0;  // piece size of a raw frame; below 1 refuses raw frames
  int32_t handlerType = REQ_NONE;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using DoneCallback = std::function<void(Session*)>;
  using ReadDone = std::function<void(const boost::system::error_code&)>;
  static constexpr int kHandlerCount = 16;

  // `done` runs on the io_context after notifyProcessSessionDone(), with this session.
  Session(bool isControl, std::shared_ptr<boost::asio::io_context> io, DoneCallback done);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  boost::asio::io_context& getIO();
  bool isControlSession() const;
  bool isSessionDone() const;
  // The connected descriptor, -1 before accept.
  int nativeHandle() const;

  // Once, after the connection was accepted: registerReq, then the receive loop.
  void start();
  // Cancels pending reads; they complete with operation-aborted, which ends the session.
  void stopSocket();
  // Stops the loop for good and posts the session-done callback.
  void notifyProcessSessionDone();
  // Restarts a paused loop exactly once; nothing on a running loop or an ended session.
  void keepRecvCmdCB();

  void execReq(int cmd, bool& isStopRecv);
  // Runs the handler of `cmd` on a request parked meanwhile; starts no read.
  void execDelayReq(int cmd, const std::shared_ptr<Request>& parked, bool& isStopRecv);

  // The private part, reached by the server that accepts into it.
  struct impl;
  impl& privateImpl() { return *_pImpl; }

 protected:
  virtual void readReq(int cmd, ReadDone done, std::vector<RequestHandler>& handlers) = 0;
  virtual void registerReq(std::vector<RequestHandler>& handlers) = 0;
  virtual void endSession() = 0;

  // Reads one body frame into `obj`; `done` gets the read's status (EINVAL when it does
  // not decode or is longer than kMaxFrameBytes).
  template <class T>
  void asyncDeserialize(T& obj, ReadDone done) {
    asyncReadFrame([&obj](const std::vector<char>& data) { return MessageWrapper::deserialize_data(data, obj); },
                   std::move(done));
  }

  // Writes respHeader and `body` as one message, blocking.
  template <class T>
  void syncSendResponse(const T& body) {
    GatherList gather;
    MessageWrapper::serialize_into_buffer(respHeader, 4, headerLen_, headerText_, gather);
    MessageWrapper::serialize_into_buffer(body, 4, bodyLen_, bodyText_, gather);
    msgWrapper.sync_write(gather);
  }

  // The pieces of the raw frames received so far, in arrival order; the handler consumes them.
  std::list<std::unique_ptr<char[]>>& rawPieces();

  MessageWrapper msgWrapper;
  Header respHeader;

 private:
  void asyncReadFrame(std::function<bool(const std::vector<char>&)> decode, ReadDone done);
  void readHeader();
  void readHeaderCB(const boost::system::error_code& ec);
  void readBodyCB(int cmd, const boost::system::error_code& ec);
  void readRawPayloadCB(const boost::system::error_code& ec);
  void readRaw(int cmd);
  void readPiece(uint32_t total, int32_t splitSize);
  RequestHandler& handlerFor(int cmd, bool delayed);
  template <class F>
  void guarded(const char* where, F&& work);

  std::unique_ptr<impl> _pImpl;
  unsigned char headerLen_[4] = {};
  unsigned char bodyLen_[4] = {};
  std::string headerText_;
  std::string bodyText_;
};

}  // namespace DedupEngine::Worker

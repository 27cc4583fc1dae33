#include <tolvdedup-engine/worker/session.h>

#include <cerrno>

#include <boost/asio/read.hpp>
#include <boost/system/error_code.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

#include "session_impl.h"

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;
using boost::system::error_code;

namespace {

error_code invalidArgument() { return {EINVAL, boost::system::system_category()}; }

bool lengthFits(const unsigned char* lenBuf, uint32_t& length) {
  length = static_cast<uint32_t>(lenBuf[0]) | static_cast<uint32_t>(lenBuf[1]) << 8 |
           static_cast<uint32_t>(lenBuf[2]) << 16 | static_cast<uint32_t>(lenBuf[3]) << 24;
  return length <= kMaxFrameBytes;
}

void logException(const ex::Exception& e) { TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e); }

}  // namespace

Session::Session(bool isControl, std::shared_ptr<boost::asio::io_context> io, DoneCallback done)
    : _pImpl(std::make_unique<impl>(isControl, std::move(io))) {
  _pImpl->doneCallback = std::move(done);
  _pImpl->doneNotify.init(_pImpl->ioContext.get());
}

Session::~Session() = default;

boost::asio::io_context& Session::getIO() { return *_pImpl->ioContext; }
bool Session::isControlSession() const { return _pImpl->controlSession; }
bool Session::isSessionDone() const { return _pImpl->sessionDone; }
std::list<std::unique_ptr<char[]>>& Session::rawPieces() { return _pImpl->rawPieces; }
int Session::nativeHandle() const {
  return _pImpl->sock.is_open() ? const_cast<impl&>(*_pImpl).sock.native_handle() : -1;
}

template <class F>
void Session::guarded(const char* where, F&& work) {
  const bool betweenMessages = std::string_view(where) == "readHeaderCB";
  try {
    work();
    return;
  } catch (const ex::Disconnect& e) {
    // A peer that leaves between two messages is the normal end of a connection.
    if (betweenMessages) {
      TOLV_LOG_DEBUG("[Server][%p] disconnect [%s] \n", static_cast<void*>(this), e.what());
    } else {
      TOLV_LOG_ERROR("[Server] disconnect [%s]", e.what());
    }
  } catch (const ex::Exception& e) {
    TOLV_LOG_ERROR("[Server][%p] err [%s] \n", static_cast<void*>(this), e.what());
    logException(e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[Server] std err [%s]\n", e.what());
  } catch (...) {
    TOLV_LOG_ERROR("[Server] unknown err \n");
  }
  try {
    endSession();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("[Server] std err [%s]\n", e.what());
  }
}

void Session::start() {
  guarded("start", [this] {
    msgWrapper.setFd(_pImpl->sock.native_handle());
    registerReq(_pImpl->handlers);
    readHeader();
  });
}

void Session::stopSocket() {
  error_code ignored;
  _pImpl->sock.cancel(ignored);
}

void Session::notifyProcessSessionDone() {
  _pImpl->isStopRecv = true;
  _pImpl->sessionDone = true;
  // The posted callback holds the session so that it is alive when the callback runs.
  _pImpl->doneNotify.send([self = shared_from_this()] { self->_pImpl->doneCallback(self.get()); });
}

void Session::keepRecvCmdCB() {
  guarded("keepRecvCmdCB", [this] {
    if (!_pImpl->isStopRecv) return;
    if (_pImpl->sessionDone) {
      TOLV_LOG_DEBUG("session is done, stop recieving data");
      return;
    }
    TOLV_LOG_DEBUG("[%p] keepRecvCmdCB, _pImpl->isStopRecv[%d]", static_cast<void*>(this), _pImpl->isStopRecv);
    readHeader();
    _pImpl->isStopRecv = false;
  });
}

void Session::asyncReadFrame(std::function<bool(const std::vector<char>&)> decode, ReadDone done) {
  // Each completion holds the session: it may end while a read is still pending.
  auto self = shared_from_this();
  unsigned char* lenBuf = msgWrapper.lenBuf();
  boost::asio::async_read(
      _pImpl->sock, boost::asio::buffer(lenBuf, 4),
      [this, self, lenBuf, decode = std::move(decode), done = std::move(done)](const error_code& ec, size_t) mutable {
        if (ec) return done(ec);
        uint32_t length = 0;
        if (!lengthFits(lenBuf, length)) {
          TOLV_LOG_ERROR("frame length [%u] exceeds limit [%u]", length, kMaxFrameBytes);
          return done(invalidArgument());
        }
        std::vector<char>& data = msgWrapper.recvData();
        data.resize(length);
        boost::asio::async_read(
            _pImpl->sock, boost::asio::buffer(data.data(), data.size()),
            [this, self, length, decode = std::move(decode), done = std::move(done)](const error_code& ec2, size_t) {
              if (ec2) {
                TOLV_LOG_ERROR("error: [%s]", ec2.message().c_str());
                return done(ec2);
              }
              if (!decode(msgWrapper.recvData())) {
                TOLV_LOG_ERROR("exception from archive, size[%zd]", static_cast<size_t>(length));
                return done(invalidArgument());
              }
              done(error_code());
            });
      });
}

void Session::readHeader() {
  Header& header = _pImpl->recvHeader;
  asyncReadFrame([&header](const std::vector<char>& data) { return MessageWrapper::deserialize_data(data, header); },
                 [this](const error_code& ec) { readHeaderCB(ec); });
}

void Session::readHeaderCB(const error_code& ec) {
  guarded("readHeaderCB", [&] {
    check_error_during_parsing_cmd(ec);
    const int cmd = _pImpl->recvHeader.cmd;
    if (cmd < 1 || cmd >= kHandlerCount) {
      TOLV_THROW(ex::InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", cmd, 0, kHandlerCount);
    }
    if (!_pImpl->handlers[cmd].request) TOLV_THROW(ex::DedupEngine::DedupException, "command not defined[%d]", cmd);
    readReq(
        cmd, [this, cmd](const error_code& bodyEc) { readBodyCB(cmd, bodyEc); }, _pImpl->handlers);
  });
}

void Session::readBodyCB(int cmd, const error_code& ec) {
  guarded("readBodyCB", [&] {
    check_error_during_parsing_cmd(ec);
    if (_pImpl->recvHeader.rawCount > 0) return readRaw(cmd);
    execReq(cmd, _pImpl->isStopRecv);
    TOLV_LOG_DEBUG("[%p] after execReq callback: cmd[%d], _pImpl->isStopRecv[%d]", static_cast<void*>(this), cmd,
                   _pImpl->isStopRecv);
    if (!_pImpl->isStopRecv) readHeader();
  });
}

void Session::readRaw(int cmd) {
  auto self = shared_from_this();
  const int32_t splitSize = _pImpl->handlers[cmd].splitSize;
  unsigned char* lenBuf = msgWrapper.lenBuf();
  boost::asio::async_read(
      _pImpl->sock, boost::asio::buffer(lenBuf, 4), [this, self, lenBuf, splitSize](const error_code& ec, size_t) {
        if (ec) {
          TOLV_LOG_ERROR("error: [%s]", ec.message().c_str());
          return readRawPayloadCB(ec);
        }
        if (splitSize < 1) {
          TOLV_LOG_ERROR("error: not support raw data without splitting");
          return readRawPayloadCB(invalidArgument());
        }
        uint32_t total = 0;
        lengthFits(lenBuf, total);
        _pImpl->pieceBytes = 0;
        if (total % static_cast<uint32_t>(splitSize) != 0) {
          TOLV_LOG_ERROR("raw data size [%zd] can not be split by [%d]", static_cast<size_t>(total), splitSize);
          return readRawPayloadCB(invalidArgument());
        }
        if (total == 0) return readRawPayloadCB(error_code());
        readPiece(total, splitSize);
      });
}

void Session::readPiece(uint32_t total, int32_t splitSize) {
  auto self = shared_from_this();
  _pImpl->pieceBuf = std::make_unique<char[]>(static_cast<size_t>(splitSize));
  boost::asio::async_read(_pImpl->sock, boost::asio::buffer(_pImpl->pieceBuf.get(), static_cast<size_t>(splitSize)),
                          [this, self, total, splitSize](const error_code& ec, size_t) {
                            if (ec) {
                              TOLV_LOG_ERROR("error: [%s]", ec.message().c_str());
                              return readRawPayloadCB(ec);
                            }
                            _pImpl->pieceBytes += static_cast<uint64_t>(splitSize);
                            _pImpl->rawPieces.push_back(std::move(_pImpl->pieceBuf));
                            if (_pImpl->pieceBytes == total) return readRawPayloadCB(error_code());
                            readPiece(total, splitSize);
                          });
}

void Session::readRawPayloadCB(const error_code& ec) {
  guarded("readRawPayloadCB", [&] {
    check_error_during_parsing_cmd(ec);
    execReq(_pImpl->recvHeader.cmd, _pImpl->isStopRecv);
    if (!_pImpl->isStopRecv) readHeader();
  });
}

RequestHandler& Session::handlerFor(int cmd, bool delayed) {
  if (cmd < 0 || cmd >= kHandlerCount || !_pImpl->handlers[cmd].request)
    TOLV_THROW(ex::InvalidArgument, "bad parameter");
  RequestHandler& h = _pImpl->handlers[cmd];
  if (h.handlerType == RequestHandler::REQ_RESP) {
    if (!h.reqRespHandler)
      TOLV_THROW(ex::DedupEngine::DedupException, "command[%d] has not specified exec handler", cmd);
    if (!h.response) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  } else if (h.handlerType == RequestHandler::REQ_ONLY) {
    if (delayed) {
      TOLV_THROW(ex::DedupEngine::DedupException, "command[%d]: not support REQ_ONLY type in delayed request.", cmd);
    }
    if (!h.reqOnlyHandler)
      TOLV_THROW(ex::DedupEngine::DedupException, "command[%d] has not specified exec handler", cmd);
  } else if (h.handlerType == RequestHandler::REQ_NONE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "command[%d] has not specified exec handler", cmd);
  }
  return h;
}

void Session::execReq(int cmd, bool& isStopRecv) {
  RequestHandler& h = handlerFor(cmd, false);
  if (h.handlerType == RequestHandler::REQ_RESP) {
    h.reqRespHandler(*h.request, *h.response, isStopRecv);
  } else if (h.handlerType == RequestHandler::REQ_ONLY) {
    h.reqOnlyHandler(*h.request, isStopRecv);
  }
}

void Session::execDelayReq(int cmd, const std::shared_ptr<Request>& parked, bool& isStopRecv) {
  RequestHandler& h = handlerFor(cmd, true);
  if (h.handlerType == RequestHandler::REQ_RESP) h.reqRespHandler(*parked, *h.response, isStopRecv);
}

}  // namespace DedupEngine::Worker

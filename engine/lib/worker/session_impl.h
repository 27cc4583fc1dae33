// The private part of a worker session, shared with the server that accepts into it.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/worker/session.h>

namespace DedupEngine::Worker {

struct Session::impl {
  impl(bool isControl, std::shared_ptr<boost::asio::io_context> io)
      : ioContext(std::move(io)), sock(*ioContext), handlers(kHandlerCount), controlSession(isControl) {}

  std::shared_ptr<boost::asio::io_context> ioContext;
  boost::asio::local::stream_protocol::socket sock;
  Parallel::Notify doneNotify;
  DoneCallback doneCallback;
  Header recvHeader;
  std::vector<RequestHandler> handlers;
  std::list<std::unique_ptr<char[]>> rawPieces;
  std::unique_ptr<char[]> pieceBuf;
  uint64_t pieceBytes = 0;
  bool isStopRecv = false;
  bool sessionDone = false;
  bool controlSession;
};

}  // namespace DedupEngine::Worker

// Stand-in for the engine worker program in the launch tests, built as "KorviWorkerStandin"
// beside the worker program. It speaks the worker's
// start-up protocol: takes "-o data -c control -r root -m mode", binds the two placeholder
// socket files, writes the worker status (under its own program name, which liveness checks
// compare with the running executable) into the root and answers
// CMD_CHECK_CONNECTION_ACCEPT on the data socket until SIGTERM or SIGINT.
// Driven by the environment it inherits:
//   KORVI_WORKER_STANDIN  "silent": writes no status and lives on until its launch gives up (the
//                         reserved data socket name is removed), as a worker that hangs in its
//                         start-up; "error": writes a start-up
//                         error as its status and exits; "drop-first": the first worker of a
//                         root closes its first data connection and ends, as an ending
//                         worker does; otherwise serves
// Every start appends its argument vector, one argument a line and a line "--" after it,
// to "standin.launches" in the root.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/process/process_utils.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/server.h>
#include <tolvdedup-engine/worker/session.h>
#include <tolvdedup-engine/worker/worker_lock.h>

namespace {

namespace W = DedupEngine::Worker;
namespace ex = tolvkit::exception;

class AcceptSession : public W::Session {
 public:
  using Session::Session;

 protected:
  void registerReq(std::vector<W::RequestHandler>& handlers) override {
    if (isControlSession()) return;
    W::RequestHandler& h = handlers[W::CMD_CHECK_CONNECTION_ACCEPT];
    h.request = std::make_shared<W::RequestCmd::CheckConnectionAccept>();
    h.response = std::make_shared<W::ResponseCmd::CheckConnectionAccept>();
    h.handlerType = W::RequestHandler::REQ_RESP;
    h.reqRespHandler = [this](W::Request&, W::Response& response, bool&) {
      respHeader.cmd = W::CMD_CHECK_CONNECTION_ACCEPT;
      syncSendResponse(static_cast<W::ResponseCmd::CheckConnectionAccept&>(response));
    };
  }
  void readReq(int, ReadDone done, std::vector<W::RequestHandler>& handlers) override {
    asyncDeserialize(
        static_cast<W::RequestCmd::CheckConnectionAccept&>(*handlers[W::CMD_CHECK_CONNECTION_ACCEPT].request),
        std::move(done));
  }
  void endSession() override {
    if (!isSessionDone()) notifyProcessSessionDone();
  }
};

class StandinServer : public W::Server {
 public:
  StandinServer(const std::string& data, const std::string& control, std::string root, bool dropFirst)
      : Server(data, control), data_(data), control_(control), root_(std::move(root)), dropFirst_(dropFirst) {}

 protected:
  std::shared_ptr<W::Session> createSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done, bool,
                                            bool isControl) override {
    return std::make_shared<AcceptSession>(isControl, std::move(io), std::move(done));
  }
  void doBeforeRun(std::exception_ptr error) override {
    if (error) return W::WorkerLock::setStatusError(tolvkit::Path(root_), error);
    W::WorkerLock::setStatus(tolvkit::Path(root_),
                             W::WorkerLock::Info(static_cast<int>(::getpid()), tolvkit::process::getProcCmd(::getpid()),
                                                 tolvkit::Path(data_), tolvkit::Path(control_)));
  }
  void beforeSessionStart(std::shared_ptr<W::Session> session) override {
    if (!dropFirst_ || session->isControlSession()) return;
    // Ending: the refused connection is closed, then the process goes.
    setTimer([this](const boost::system::error_code&) { getIO()->stop(); }, 0);
    TOLV_THROW(ex::Disconnect, "stand-in is ending");
  }
  void beforeSessionRemove(std::shared_ptr<W::Session>) override {}
  void stopProcess() override { std::_Exit(0); }

 private:
  std::string data_, control_, root_;
  bool dropFirst_;
};

size_t launchCount(const std::string& root) {
  std::ifstream in(root + "/standin.launches");
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line == "--" ? 1 : 0;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, control, root;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "-o") data = argv[i + 1];
    if (option == "-c") control = argv[i + 1];
    if (option == "-r") root = argv[i + 1];
  }
  if (root.empty()) return 255;
  {
    std::ofstream launches(root + "/standin.launches", std::ios::app);
    for (int i = 0; i < argc; ++i) launches << argv[i] << "\n";
    launches << "--\n";
  }
  const char* behaviour = std::getenv("KORVI_WORKER_STANDIN");
  const std::string mode = behaviour == nullptr ? "" : behaviour;
  if (mode == "silent") {
    // A launch that hears nothing polls to its end; an hour is the guard against a launch that never ends.
    for (int i = 0; i < 360000 && ::access(data.c_str(), F_OK) == 0; ++i) ::usleep(10000);
    return 0;
  }
  if (mode == "error") {
    try {
      TOLV_THROW(ex::DedupEngine::DedupException, "stand-in failed to start");
    } catch (...) {
      W::WorkerLock::setStatusError(tolvkit::Path(root), std::current_exception());
    }
    return 0;
  }
  StandinServer server(data, control, root, mode == "drop-first" && launchCount(root) == 1);
  boost::asio::signal_set signals(*server.getIO(), SIGTERM, SIGINT);
  signals.async_wait([&server](const boost::system::error_code&, int) { server.getIO()->stop(); });
  server.setup();
  server.run();
  return 0;
}

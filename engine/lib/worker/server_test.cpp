#include <tolvdedup-engine/worker/server.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/listening_socket.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/client.h>
#include <tolvdedup-engine/worker/session.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;

// Serves CMD_CHECK_CONNECTION_ACCEPT; CMD_CLOSE_WORKER_STREAM answers and then pauses the
// loop. A control session serves CMD_GET_BACKUP_PROGRESS instead.
class EchoSession : public Session {
 public:
  using Session::Session;
  int closeCount = 0;

 protected:
  void registerReq(std::vector<RequestHandler>& handlers) override {
    if (isControlSession()) {
      add<RequestCmd::BackupProgress, ResponseCmd::BackupProgress>(handlers, CMD_GET_BACKUP_PROGRESS, false);
    } else {
      add<RequestCmd::CheckConnectionAccept, ResponseCmd::CheckConnectionAccept>(handlers, CMD_CHECK_CONNECTION_ACCEPT,
                                                                                 false);
      add<RequestCmd::CloseWorkerStream, ResponseCmd::CloseWorkerStream>(handlers, CMD_CLOSE_WORKER_STREAM, true);
      // CMD_READ takes a raw frame in 4-byte pieces and answers "<piece count>:<bytes>".
      RequestHandler& read = handlers[CMD_READ];
      read.request = std::make_shared<RequestCmd::Read>();
      read.response = std::make_shared<ResponseCmd::Read>();
      read.handlerType = RequestHandler::REQ_RESP;
      read.splitSize = 4;
      read.reqRespHandler = [this](Request&, Response& response, bool&) {
        auto& answer = static_cast<ResponseCmd::Read&>(response);
        answer.result = std::to_string(rawPieces().size()) + ":";
        for (const auto& piece : rawPieces()) answer.result.append(piece.get(), 4);
        rawPieces().clear();
        respHeader.cmd = CMD_READ;
        syncSendResponse(answer);
      };
    }
  }
  void readReq(int cmd, ReadDone done, std::vector<RequestHandler>& handlers) override {
    Request& r = *handlers[cmd].request;
    switch (cmd) {
      case CMD_CHECK_CONNECTION_ACCEPT:
        return asyncDeserialize(static_cast<RequestCmd::CheckConnectionAccept&>(r), std::move(done));
      case CMD_READ: return asyncDeserialize(static_cast<RequestCmd::Read&>(r), std::move(done));
      case CMD_CLOSE_WORKER_STREAM:
        return asyncDeserialize(static_cast<RequestCmd::CloseWorkerStream&>(r), std::move(done));
      default: return asyncDeserialize(static_cast<RequestCmd::BackupProgress&>(r), std::move(done));
    }
  }
  void endSession() override {
    if (!isSessionDone()) notifyProcessSessionDone();
  }

 private:
  template <class Req, class Resp>
  void add(std::vector<RequestHandler>& handlers, int cmd, bool pause) {
    RequestHandler& h = handlers[cmd];
    h.request = std::make_shared<Req>();
    h.response = std::make_shared<Resp>();
    h.handlerType = RequestHandler::REQ_RESP;
    h.reqRespHandler = [this, cmd, pause](Request&, Response& response, bool& stop) {
      respHeader.cmd = cmd;
      syncSendResponse(static_cast<Resp&>(response));
      if (pause) {
        ++closeCount;
        stop = true;
      }
    };
  }
};

class TestServer : public Server {
 public:
  using Server::Server;
  std::exception_ptr setupError;
  bool setupReported = false;
  int refuseNext = 0;
  int stopCount = 0;
  int removeCount = 0;

 protected:
  std::shared_ptr<Session> createSession(std::shared_ptr<boost::asio::io_context> io, DoneCallback done, bool,
                                         bool isControl) override {
    return std::make_shared<EchoSession>(isControl, std::move(io), std::move(done));
  }
  void doBeforeRun(std::exception_ptr error) override {
    setupReported = true;
    setupError = error;
  }
  void beforeSessionStart(std::shared_ptr<Session>) override {
    if (refuseNext > 0) {
      --refuseNext;
      TOLV_THROW(ex::DedupEngine::ResourceOccupied, "too many sessions");
    }
  }
  void beforeSessionRemove(std::shared_ptr<Session>) override { ++removeCount; }
  void stopProcess() override { ++stopCount; }
};

// A server in a private folder whose io_context runs on its own thread; tests look at its
// state only through onLoop, on that thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataPath_ = dir_.file("data.sock");
    ctrlPath_ = dir_.file("ctrl.sock");
    tolvkit::testing::writeFile(dataPath_, "");
    tolvkit::testing::writeFile(ctrlPath_, "");
    server_ = std::make_unique<TestServer>(dataPath_, ctrlPath_);
    server_->setup();
    work_ = std::make_unique<Guard>(server_->getIO()->get_executor());
    loop_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    work_.reset();
    server_->getIO()->stop();
    loop_.join();
    server_.reset();
  }

  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    boost::asio::post(*server_->getIO(), [&task] { task(); });
    return result.get();
  }
  std::pair<size_t, size_t> counts() {
    return onLoop([this] { return std::make_pair(server_->getSessions().size(), server_->controlSessionCount()); });
  }
  // Waits until the loop reports the counts; the sessions end asynchronously.
  bool awaitCounts(size_t data, size_t control) {
    return tolvkit::testing::eventually([&] { return counts() == std::make_pair(data, control); });
  }
  std::unique_ptr<Client> connected(const std::string& path) {
    auto c = std::make_unique<Client>();
    c->connect(path);
    return c;
  }
  static void checkConnection(Client& c, long long timeout = LLONG_MIN) {
    c.sendRequest(CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept{});
    ResponseCmd::CheckConnectionAccept response;
    ResponseCmd::Notify notify;
    c.recvResponse(CMD_CHECK_CONNECTION_ACCEPT, response, notify, timeout);
    EXPECT_EQ("", response.err);
  }
  // Sends a bare Header; the session must end, which the client sees as end of stream.
  static void expectEndsAfterHeader(Client& c, int cmd, int rawCount = 0) {
    Header h;
    h.cmd = cmd;
    h.rawCount = rawCount;
    unsigned char len[4];
    std::string text;
    GatherList gather;
    MessageWrapper::serialize_into_buffer(h, 4, len, text, gather);
    MessageWrapper(c.fd()).sync_write(gather);
    if (rawCount > 0) {
      RequestCmd::CheckConnectionAccept body;
      unsigned char len2[4], raw[8] = {4, 0, 0, 0, 1, 2, 3, 4};
      std::string text2;
      GatherList more;
      MessageWrapper::serialize_into_buffer(body, 4, len2, text2, more);
      more.push_back({raw, sizeof raw});
      MessageWrapper(c.fd()).sync_write(more);
    }
    ResponseCmd::CheckConnectionAccept response;
    ResponseCmd::Notify notify;
    long long timeout = 30000;
    EXPECT_THROW(c.recvResponse(CMD_CHECK_CONNECTION_ACCEPT, response, notify, timeout), ex::Disconnect) << cmd;
  }

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  tolvkit::testing::TempDir dir_;
  // Declared first among the peers so that it outlives the server: a session still reading.
  std::vector<std::unique_ptr<Client>> lingering_;
  std::string dataPath_, ctrlPath_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Guard> work_;
  std::thread loop_;
};

TEST_F(ServerTest, SetupLeavesOneWaitingSessionPerSocket) {
  EXPECT_TRUE(server_->setupReported);
  EXPECT_EQ(nullptr, server_->setupError);
  EXPECT_EQ(std::make_pair(size_t{1}, size_t{1}), counts());
  struct stat st {};
  ASSERT_EQ(0, ::stat(dataPath_.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ServerTest, SessionsAreCountedAndRemovedWhenTheyEnd) {
  auto first = connected(dataPath_);
  auto second = connected(dataPath_);
  auto control = connected(ctrlPath_);
  checkConnection(*first);
  checkConnection(*second);
  ASSERT_TRUE(awaitCounts(3, 2));
  first.reset();
  EXPECT_TRUE(awaitCounts(2, 2));
  second.reset();
  control.reset();
  EXPECT_TRUE(awaitCounts(1, 1));
  EXPECT_EQ(0, onLoop([this] { return server_->stopCount; }));
}

TEST_F(ServerTest, BadHeadersEndOnlyThatSession) {
  auto keep = connected(dataPath_);
  checkConnection(*keep);
  for (int cmd : {0, 16, -1, int{CMD_NOTIFY}, int{CMD_QUERY_WORKER_INFO}, int{CMD_GET_BACKUP_PROGRESS}}) {
    auto c = connected(dataPath_);
    expectEndsAfterHeader(*c, cmd);
  }
  // A data command on the control socket, and any raw frame.
  auto control = connected(ctrlPath_);
  expectEndsAfterHeader(*control, CMD_CHECK_CONNECTION_ACCEPT);
  auto raw = connected(dataPath_);
  expectEndsAfterHeader(*raw, CMD_CHECK_CONNECTION_ACCEPT, 1);
  checkConnection(*keep);
  EXPECT_EQ(0, onLoop([this] { return server_->stopCount; }));
}

// Sends CMD_READ with one raw frame of `raw`.
void sendReadWithRaw(Client& c, const std::string& raw) {
  Header h;
  h.cmd = CMD_READ;
  h.rawCount = 1;
  RequestCmd::Read body;
  unsigned char l1[4], l2[4];
  const uint32_t n = static_cast<uint32_t>(raw.size());
  const unsigned char l3[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), 0, 0};
  std::string t1, t2;
  GatherList gather;
  MessageWrapper::serialize_into_buffer(h, 4, l1, t1, gather);
  MessageWrapper::serialize_into_buffer(body, 4, l2, t2, gather);
  gather.push_back({l3, 4});
  gather.push_back({raw.data(), raw.size()});
  MessageWrapper(c.fd()).sync_write(gather);
}

TEST_F(ServerTest, RawFrameArrivesInPiecesOrIsRefused) {
  auto c = connected(dataPath_);
  sendReadWithRaw(*c, "aaaabbbbcccc");
  ResponseCmd::Read response;
  ResponseCmd::Notify notify;
  long long timeout = 30000;
  c->recvResponse(CMD_READ, response, notify, timeout);
  EXPECT_EQ("3:aaaabbbbcccc", response.result);
  checkConnection(*c);

  // 10 bytes do not split into 4-byte pieces.
  sendReadWithRaw(*c, "aaaabbbbcc");
  timeout = 30000;
  EXPECT_THROW(c->recvResponse(CMD_READ, response, notify, timeout), ex::Disconnect);
}

TEST_F(ServerTest, OversizedFrameEndsTheSession) {
  auto c = connected(dataPath_);
  const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
  MessageWrapper(c->fd()).sync_write({{huge, 4}});
  ResponseCmd::CheckConnectionAccept response;
  ResponseCmd::Notify notify;
  long long timeout = 30000;
  EXPECT_THROW(c->recvResponse(CMD_CHECK_CONNECTION_ACCEPT, response, notify, timeout), ex::Disconnect);
}

TEST_F(ServerTest, PausedLoopRestartsExactlyOnce) {
  auto c = connected(dataPath_);
  c->sendRequest(CMD_CLOSE_WORKER_STREAM, RequestCmd::CloseWorkerStream{});
  ResponseCmd::CloseWorkerStream closed;
  ResponseCmd::Notify notify;
  long long unlimited = LLONG_MIN;
  c->recvResponse(CMD_CLOSE_WORKER_STREAM, closed, notify, unlimited);

  // Paused: the next request is not read.
  c->sendRequest(CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept{});
  ResponseCmd::CheckConnectionAccept accepted;
  long long shortWait = 100;
  EXPECT_THROW(c->recvResponse(CMD_CHECK_CONNECTION_ACCEPT, accepted, notify, shortWait), ex::Timeout);

  onLoop([this] {
    for (const auto& s : server_->getSessions()) {
      s->keepRecvCmdCB();
      s->keepRecvCmdCB();  // a running loop is left alone
    }
    return 0;
  });
  long long wait = 30000;
  c->recvResponse(CMD_CHECK_CONNECTION_ACCEPT, accepted, notify, wait);
  checkConnection(*c);
}

TEST_F(ServerTest, RefusedAdmissionClosesOnlyThatSession) {
  onLoop([this] { return server_->refuseNext = 1; });
  auto refused = connected(dataPath_);
  ResponseCmd::CheckConnectionAccept response;
  ResponseCmd::Notify notify;
  long long timeout = 30000;
  EXPECT_THROW(refused->recvResponse(CMD_CHECK_CONNECTION_ACCEPT, response, notify, timeout), ex::Disconnect);
  auto served = connected(dataPath_);
  checkConnection(*served);
  EXPECT_EQ(0, onLoop([this] { return server_->stopCount; }));
  EXPECT_TRUE(awaitCounts(2, 1));
}

// The bytes of one request: header frame, then body frame.
template <class T>
std::string requestBytes(int cmd, const T& body) {
  Header h;
  h.cmd = cmd;
  unsigned char headerLen[4], bodyLen[4];
  std::string headerText, bodyText;
  GatherList gather;
  MessageWrapper::serialize_into_buffer(h, 4, headerLen, headerText, gather);
  MessageWrapper::serialize_into_buffer(body, 4, bodyLen, bodyText, gather);
  std::string bytes;
  for (const ConstBuffer& piece : gather) bytes.append(static_cast<const char*>(piece.data), piece.size);
  return bytes;
}

// From a forked child running as `uid`, connects to `path`, sends `request` and tells how the
// server answered: 0 when it ended the connection, 1 when it replied, other codes for a child
// that could not get that far. The child uses async-signal-safe calls only (the loop thread runs).
int requestAs(const std::string& path, uid_t uid, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // A refused peer may find the connection gone while still writing; the read tells.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) ::_exit(4);
    char byte;
    const ssize_t got = ::read(fd, &byte, 1);
    ::_exit(got > 0 ? 1 : (got == 0 || errno == ECONNRESET) ? 0 : 5);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ServerTest, OnlyPeersOfTheWorkersOwnUserAreAdmitted) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // connecting as another user
  // The socket modes would keep the other user out before the server is asked; open them so the
  // peer check is what refuses.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0711));
  const std::pair<std::string, std::string> cases[] = {
      {dataPath_, requestBytes(CMD_CHECK_CONNECTION_ACCEPT, RequestCmd::CheckConnectionAccept{})},
      {ctrlPath_, requestBytes(CMD_GET_BACKUP_PROGRESS, RequestCmd::BackupProgress{})},
  };
  for (const auto& [path, request] : cases) {
    ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
    EXPECT_EQ(0, requestAs(path, 65534, request)) << path;
    EXPECT_EQ(1, requestAs(path, ::geteuid(), request)) << path;
  }
  auto served = connected(dataPath_);
  checkConnection(*served);
  EXPECT_EQ(0, onLoop([this] { return server_->stopCount; }));
  EXPECT_TRUE(awaitCounts(2, 1));
}

TEST_F(ServerTest, DestroyedWhileSessionsWaitForTheirNextMessage) {
  lingering_.push_back(connected(dataPath_));
  checkConnection(*lingering_.back());
  lingering_.push_back(connected(ctrlPath_));
  // TearDown stops the loop and destroys the server with both reads pending; the
  // sanitizers check that nothing is used after release or leaked.
  ASSERT_TRUE(awaitCounts(2, 2));
}

TEST(ServerSocketsTest, MissingPlaceholderAndRemovalOnDestruction) {
  tolvkit::testing::TempDir dir;
  const std::string data = dir.file("data.sock");
  const std::string message = tolvkit::testing::raisedMessage<ex::FileNotExist>([&] { TestServer s(data, ""); });
  EXPECT_NE(std::string::npos, message.find("failed to bind [" + data + "]")) << message;

  tolvkit::testing::writeFile(data, "");
  {
    TestServer server(data, "");
    server.setup();
    EXPECT_EQ(nullptr, server.setupError);
    EXPECT_THROW(server.setNewControlSessionToWait(false), ex::InvalidArgument);
    // A client connects while nothing runs the loop; destruction must still release all.
    Client c;
    c.connect(data);
  }
  EXPECT_NE(0, ::access(data.c_str(), F_OK));
}

// The socket is bound at a name of its own until it listens, then takes the placeholder's: what a start killed
// meanwhile left at that name does not stop the next, and nothing of it stays.
TEST(ServerSocketsTest, TheSocketTakesThePlaceholdersNameOnceItListens) {
  tolvkit::testing::TempDir dir;
  const std::string data = dir.file("data.sock");
  tolvkit::testing::writeFile(data, "");
  ::close(tolvkit::testing::listenAt(data + ".bind"));
  {
    TestServer server(data, "");
    struct stat st {};
    ASSERT_EQ(0, ::lstat(data.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(0, ::access((data + ".bind").c_str(), F_OK));
    Client c;
    c.connect(data);
  }
  EXPECT_NE(0, ::access(data.c_str(), F_OK));
}

}  // namespace
}  // namespace DedupEngine::Worker

/*
 * Drives a Client over a real Unix socket while the test plays the worker at the other end. The
 * fixture connects and accepts once, so `peer_` reads what the client sends and reply() writes
 * answers back. The tests then pin down recvResponse(): a notice taken in ahead of the answer, the
 * check of the command, the remaining timeout handed back through its argument, and the exceptions
 * for timeout and disconnect. Two cases stand apart: completing a worker over a second connection,
 * and connecting to paths that are missing, stale or too long.
 */
#include <tolvdedup-engine/worker/client.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/worker/protocol/errors.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// Expects a path shorter than sun_path: the bytes are copied without a check, and the zeroed
// struct supplies the terminator.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << std::strerror(errno);
  // The backlog lets a connect() finish before accept() is called, so one thread can do both in
  // turn.
  EXPECT_EQ(0, ::listen(fd, 4));
  return fd;
}

// A worker end: a listening socket in a private folder and the accepted connection.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("data.sock");
    listenFd_ = listenAt(path_);
    client_.connect(path_);
    peerFd_ = ::accept(listenFd_, nullptr, nullptr);
    ASSERT_GE(peerFd_, 0);
    peer_.setFd(peerFd_);
  }
  void TearDown() override {
    // A test that closes the peer itself sets -1, which keeps the descriptor from being closed
    // twice.
    if (peerFd_ >= 0) ::close(peerFd_);
    ::close(listenFd_);
  }

  // Header and body go out in one gathered write, serialized into separate buffers that stay in
  // scope until sync_write() returns.
  template <class T>
  void reply(int cmd, const T& body) {
    Header h;
    h.cmd = cmd;
    unsigned char l1[4], l2[4];
    std::string t1, t2;
    GatherList gather;
    MessageWrapper::serialize_into_buffer(h, 4, l1, t1, gather);
    MessageWrapper::serialize_into_buffer(body, 4, l2, t2, gather);
    peer_.sync_write(gather);
  }

  tolvkit::testing::TempDir dir_;
  std::string path_;
  int listenFd_ = -1;
  int peerFd_ = -1;
  MessageWrapper peer_;
  Client client_;
};

TEST_F(ClientTest, RequestReachesWorkerAndNoticeComesAheadOfResponse) {
  RequestCmd::Read request;
  request.offset = 4096;
  request.length = 100;
  client_.sendRequest(CMD_READ, request);
  Header h;
  RequestCmd::Read got;
  peer_.deserialize(h, 0);
  peer_.deserialize(got, 0);
  EXPECT_EQ(CMD_READ, h.cmd);
  EXPECT_EQ(4096u, got.offset);

  ResponseCmd::Notify notice;
  notice.err = "{\"name\":\"x\"}";
  reply(CMD_NOTIFY, notice);
  ResponseCmd::Read answer;
  answer.result = "{\"len\":100}";
  reply(CMD_READ, answer);

  ResponseCmd::Read response;
  ResponseCmd::Notify notify;
  // The lowest value there is: taking elapsed time off it would overflow, yet the call must
  // deliver the answer and hand back 0.
  long long timeout = LLONG_MIN;
  // One call takes in both messages: the notice fills `notify`, and the wait goes on until the
  // answer arrives.
  client_.recvResponse(CMD_READ, response, notify, timeout);
  EXPECT_EQ(notice.err, notify.err);
  EXPECT_EQ(answer.result, response.result);
  EXPECT_EQ(0, timeout);

  // Without a notice the older error is cleared.
  reply(CMD_READ, answer);
  client_.recvResponse(CMD_READ, response, notify, timeout);
  EXPECT_EQ("", notify.err);
}

TEST_F(ClientTest, ResponseOfAnotherCommandIsRefused) {
  reply(CMD_CLOSE, ResponseCmd::Close{});
  ResponseCmd::Open response;
  ResponseCmd::Notify notify;
  // A refused answer leaves the timeout as given, so 1000 must come back untouched.
  long long timeout = 1000;
  EXPECT_EQ(
      "bad response: [0], response_cmd: [6], need cmd: [4]",
      messageTail(raisedMessage<ex::Exception>([&] { client_.recvResponse(CMD_OPEN, response, notify, timeout); })));
  EXPECT_EQ(1000, timeout);
}

// A virtual clock that tells when it is first read: the client then starts timing its wait.
class FirstReadClock : public tolvkit::testing::RecordingTimeSource {
 public:
  timespec steadyNow() override {
    // Read before telling, or a quick advance would land inside the first reading.
    const timespec now = RecordingTimeSource::steadyNow();
    // A promise can be fulfilled once; a second set_value() would throw, and the clock is read
    // again later in the wait.
    std::call_once(first_, [this] { read_.set_value(); });
    return now;
  }
  // May be called once per clock, since get_future() throws the second time.
  void awaitFirstRead() { read_.get_future().wait(); }

 private:
  std::once_flag first_;
  std::promise<void> read_;
};

// The wait is measured on the installed clock: 300000 microseconds are 300 ms, and 60000 - 300
// leaves 59700.
TEST_F(ClientTest, TimeoutIsLoweredByTheWait) {
  FirstReadClock clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  std::thread late([&] {
    // Advancing earlier would move the start of the wait as well and leave the timeout at 60000.
    clock.awaitFirstRead();
    clock.advanceMicros(300000);
    reply(CMD_CLOSE, ResponseCmd::Close{});
  });
  ResponseCmd::Close response;
  ResponseCmd::Notify notify;
  long long timeout = 60000;
  client_.recvResponse(CMD_CLOSE, response, notify, timeout);
  late.join();
  EXPECT_EQ(timeout, 59700);
}

TEST_F(ClientTest, ExpiredWaitIsTimeoutAndLeavesZero) {
  ResponseCmd::Close response;
  ResponseCmd::Notify notify;
  // Nobody replies, so the 20 ms run out. The message must quote the original limit although the
  // variable ends at 0.
  long long timeout = 20;
  EXPECT_EQ(
      "timeout, failed to select fd[" + std::to_string(client_.fd()) + "], timeoutMilli[20]",
      messageTail(raisedMessage<ex::Timeout>([&] { client_.recvResponse(CMD_CLOSE, response, notify, timeout); })));
  EXPECT_EQ(0, timeout);
}

TEST_F(ClientTest, PeerCloseEndsAnUnlimitedWaitAtOnce) {
  ::close(peerFd_);
  peerFd_ = -1;
  ResponseCmd::Close response;
  ResponseCmd::Notify notify;
  // 0 stands for no limit here, so without the disconnect the call would block for good.
  long long timeout = 0;
  EXPECT_THROW(client_.recvResponse(CMD_CLOSE, response, notify, timeout), ex::Disconnect);
}

TEST_F(ClientTest, CompleteWorkerRethrowsTheAnswerError) {
  auto control = std::make_unique<Client>();
  control->connect(path_);
  const int peer = ::accept(listenFd_, nullptr, nullptr);
  MessageWrapper wire(peer);
  // completeWorkerProcess() sends and then waits for the answer in one call, so the other end
  // needs a thread of its own.
  std::thread worker([&] {
    Header h;
    RequestCmd::CompleteWorker request;
    wire.deserialize(h, 0);
    wire.deserialize(request, 0);
    ResponseCmd::CompleteWorker answer;
    // The error travels as JSON text and must come out as the same class on the client's side.
    answer.err = ex::DedupEngine::WriteBufferFull(5, "full").toJson().toStyledString();
    Header rh;
    rh.cmd = h.cmd;
    unsigned char l1[4], l2[4];
    std::string t1, t2;
    GatherList gather;
    MessageWrapper::serialize_into_buffer(rh, 4, l1, t1, gather);
    MessageWrapper::serialize_into_buffer(answer, 4, l2, t2, gather);
    wire.sync_write(gather);
  });
  EXPECT_THROW(completeWorkerProcess(control), ex::DedupEngine::WriteBufferFull);
  worker.join();
  ::close(peer);

  std::unique_ptr<Client> none;
  EXPECT_EQ("no control client to complete worker",
            messageTail(raisedMessage<ex::Exception>([&] { completeWorkerProcess(none); })));
}

TEST(ClientConnectTest, MissingStaleAndOverlongPaths) {
  tolvkit::testing::TempDir dir;
  Client missing;
  // A path without a file gives Disconnect, whereas the refused connection below gives
  // FailedConnect.
  EXPECT_THROW(missing.connect(dir.file("none.sock")), ex::Disconnect);

  // A socket file nobody listens on any more.
  const std::string stale = dir.file("stale.sock");
  ::close(listenAt(stale));
  // Closing a socket leaves its file behind, so the path is found but the connection is refused.
  Client refused;
  EXPECT_THROW(refused.connect(stale), ex::DedupEngine::FailedConnect);

  const std::string base = dir.path() + "/";
  // Keeps the subtraction below from wrapping round: a base of 20 bytes gets 83 letters, which
  // makes the expected 103.
  ASSERT_LT(base.size(), 100u);
  const std::string longest = base + std::string(kMaxSocketPathBytes - base.size(), 's');
  ASSERT_EQ(103u, longest.size());
  const int fd = listenAt(longest);
  Client ok;
  EXPECT_NO_THROW(ok.connect(longest));
  ::close(fd);
  Client tooLong;
  EXPECT_THROW(tooLong.connect(longest + "x"), ex::Exception);
}

}  // namespace
}  // namespace DedupEngine::Worker

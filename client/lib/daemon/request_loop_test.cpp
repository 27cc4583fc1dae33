#include <korvi-daemon/daemon/request_loop.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/daemon/stop_signals.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/ipc/message_terminator.h>
#include <korvi-daemon/ipc/request_intake.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/process/scoped_sig_action.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTestBound{300};
// How long a test's client waits for its answer: far beyond any loaded machine's delay.
constexpr milliseconds kAnswerBound{30000};

// The text the loop sends for the JSON `json`.
std::string styled(const std::string& json) { return Helper::fromJsonString(json).toStyledString(); }

// With "raise_outside" it raises after writing its reply: the reply goes out as it stands.
class EchoAction : public ServiceHandler {
 public:
  ServiceHandler* clone() const override { return new EchoAction; }
  int handle(const Json::Value& request, Json::Value& reply) override {
    reply["echo"] = request["value"];
    if (request["raise_outside"].asBool()) throw std::logic_error("service fault");
    return 0;
  }
};

// A reply far bigger than the socket buffers.
class BigAction : public ServiceHandler {
 public:
  ServiceHandler* clone() const override { return new BigAction; }
  int handle(const Json::Value&, Json::Value& reply) override {
    reply["blob"] = std::string(size_t{1} << 20, 'b');
    return 0;
  }
};

class RaisingAction : public ServiceHandler {
 public:
  ServiceHandler* clone() const override { return new RaisingAction; }
  int handle(const Json::Value&, Json::Value& reply) override {
    reply["partial"] = true;
    throw std::runtime_error("handler lost its footing");
  }
};

// What the loop is handed: the real dispatcher and a count of the system-event polls.
class DispatchingService {
 public:
  DispatchingService() {
    dispatcher.addHandler("echo", new EchoAction);
    dispatcher.addHandler("raise", new RaisingAction);
    dispatcher.addHandler("big", new BigAction);
  }
  std::function<void()> pollSystemEvents() {
    return [this] { ++polls; };
  }
  ServiceCommandDispatcher dispatcher;
  int polls = 0;
};

// A connected socket whose bytes the test sends as it likes, terminator included only when asked.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // One write a byte.
  bool trickle(const std::string& bytes) {
    for (const char c : bytes) {
      if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return false;
    }
    return true;
  }
  // The text and the terminator.
  int send(const std::string& text) { return DomainIpc::IpcClient::send(fd_, text, kAnswerBound); }
  // An answer that does not come fails the test instead of holding it up for good.
  int recv(std::string& out) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = DomainIpc::IpcClient::recv(fd_, out, kAnswerBound);
    if (rc != 0 && std::chrono::steady_clock::now() - start >= kAnswerBound) {
      ADD_FAILURE() << "no answer within " << kAnswerBound.count() << " ms";
    }
    return rc;
  }
  void close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  bool connected_ = false;
};

struct ClientResult {
  int rc = -1;
  std::string reply;
};

class RequestLoopTest : public ::testing::Test {
 protected:
  RequestLoopTest() : pipe_({SIGPIPE}, [](int) {}) { EXPECT_EQ(server_.open(path_), 0); }

  // A client that connects now and, on its own thread, sends `bytes` raw (terminator included
  // by the caller) and reads one reply.
  std::future<ClientResult> client(const std::string& bytes) {
    auto connection = std::make_shared<RawClient>(path_);
    EXPECT_TRUE(connection->connected());
    return std::async(std::launch::async, [connection, bytes] {
      ClientResult result;
      if (!bytes.empty() && connection->send(bytes) != 0) return result;
      result.rc = connection->recv(result.reply);
      return result;
    });
  }
  void turn() { loop_.turn(); }

  korvi::testing::LogCapture log_{Logger::DEFAULT_NAME, {"mac_service"}};
  tolvkit::testing::TempDir dir_;
  std::string path_ = dir_.file("daemon.sock");
  tolvkit::process::ScopedSigAction pipe_;
  DomainIpc::IpcServer server_;
  DispatchingService service_;
  KorviDaemon::RequestLoop loop_{server_, service_.dispatcher, service_.pollSystemEvents(), kTestBound};
};

// IpcClient::send appends the terminator; these rows send the message text only.
TEST_F(RequestLoopTest, EachRequestIsAnsweredOrClosedByWhatItIs) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the requests asked are an administrator's (root's)
  struct Case {
    const char* name;
    std::string text;
    bool answered;
    std::string reply;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"handled", R"({"action": "echo", "value": 7} // comments are allowed)", true, styled(R"({"echo": 7})"),
       "recieve msg >>> "},
      {"no action", R"({"value": 1})", true, "null\n", "No action in request"},
      {"unknown action", R"({"action": "nothing_here"})", true, "null\n", "No handler registered"},
      {"not JSON", "get status please", false, "", "faild to parse request >>> get status please"},
      {"trailing comma", R"({"action": "echo", "value": 7,})", false, "", "faild to parse request >>> {"},
      {"text after the value", R"({"action": "echo", "value": 7} {"action": "echo"})", false, "",
       "faild to parse request >>> {"},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), false, "", "faild to parse request >>> [[["},
      {"raising handler", R"({"action": "raise"})", true, styled(R"({"partial": true})"), "handler lost its footing"},
      {"raising service", R"({"action": "echo", "value": "x", "raise_outside": true})", true,
       styled(R"({"echo": "x"})"), "service fault"},
  };
  for (const Case& c : cases) {
    auto reply = client(c.text);
    turn();
    const ClientResult result = reply.get();
    EXPECT_EQ(result.rc, c.answered ? 0 : -1) << c.name;
    EXPECT_EQ(result.reply, c.reply) << c.name;
    EXPECT_TRUE(log_.contains(c.logged)) << c.name << "\n" << log_.text();
  }
  EXPECT_EQ(service_.polls, static_cast<int>(cases.size()));
  // The loop still serves after all of them.
  auto last = client(R"({"action": "echo", "value": "after"})");
  turn();
  EXPECT_EQ(last.get().reply, styled(R"({"echo": "after"})"));
}

// No request holds a NUL: the connection is closed unanswered at once, not at the exchange bound.
TEST_F(RequestLoopTest, ARequestWithANulIsClosedAtOnce) {
  // A bound no test waits out: only the refusal ends this exchange.
  KorviDaemon::RequestLoop patient{server_, service_.dispatcher, service_.pollSystemEvents(), std::chrono::hours(1)};
  DomainIpc::IpcClient sender;
  ASSERT_EQ(sender.connect(path_), 0);
  ASSERT_EQ(sender.send(std::string(R"({"action": "echo", "value": 1})") + '\0' + "tail"), 0);
  auto served = std::async(std::launch::async, [&] { patient.turn(); });
  const bool closed =
      tolvkit::testing::eventually([&] { return served.wait_for(milliseconds(0)) == std::future_status::ready; });
  if (!closed) sender.close();  // the peer's close ends the loop's read
  served.get();
  ASSERT_TRUE(closed);
  std::string none;
  EXPECT_EQ(sender.recv(none), -1);
  EXPECT_EQ(none, "");
  EXPECT_TRUE(log_.contains("failed to recv request"));
}

// A peer that connects and hangs up again and again, sending nothing, fills no log: the drops are said with their
// count, once, and the next request is still served.
TEST_F(RequestLoopTest, ConnectionsHungUpAgainAndAgainAreSaidOnceWithTheirCount) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the request asked is an administrator's (root's)
  for (int i = 0; i < 200; ++i) {
    RawClient hungUp(path_);
    ASSERT_TRUE(hungUp.connected());
  }
  auto last = client(R"({"action": "echo", "value": "after"})");
  // Served within a turn: no turn is left to wait its window out for a request that never comes.
  for (int turns = 0; turns < 1000 && !log_.contains("recieve msg >>> "); ++turns) turn();
  ASSERT_EQ(last.get().reply, styled(R"({"echo": "after"})"));
  EXPECT_LE(log_.count("failed to recv request"), 2u) << log_.text().substr(0, 2000);
  EXPECT_TRUE(log_.contains("connection(s) closed without one")) << log_.text().substr(0, 2000);
}

TEST_F(RequestLoopTest, OversizedRequestIsDroppedUnanswered) {
  auto reply = client(std::string(DomainIpc::kMaxMessageBytes + 1, 'a'));
  turn();
  EXPECT_EQ(reply.get().rc, -1);
  EXPECT_TRUE(log_.contains("failed to recv request"));
}

// A client that connects and stays silent holds only its own connection: the client behind it is
// answered first, and the silent one is dropped at its bound.
TEST_F(RequestLoopTest, SilentClientIsDroppedAtTheBoundAndTheNextServed) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the requests asked are an administrator's (root's)
  DomainIpc::IpcClient silent;
  ASSERT_EQ(silent.connect(path_), 0);
  auto next = client(R"({"action": "echo", "value": "next"})");
  turn();
  EXPECT_EQ(next.get().reply, styled(R"({"echo": "next"})"));
  EXPECT_FALSE(log_.contains("failed to recv request"));
  turn();
  EXPECT_TRUE(log_.contains("failed to recv request"));
  std::string none;
  EXPECT_EQ(silent.recv(none), -1);
}

// Turns a loop on its own thread until finished. A turn also ends when a connection drops (the
// last round's silent peer) or its window passes before a request is in, which on a loaded
// machine can come before the awaited request: the daemon turns again, so does the test.
class Turning {
 public:
  Turning(KorviDaemon::RequestLoop& loop, std::string path)
      : path_(std::move(path)), turns_(std::async(std::launch::async, [this, &loop] {
          while (!stop_) loop.turn();
        })) {}
  ~Turning() { finish(); }
  // Ends the turn under way at once (a peer that drops ends it) rather than after its window.
  void finish() {
    if (stop_.exchange(true)) return;
    RawClient{path_};
    turns_.get();
  }

 private:
  std::atomic<bool> stop_{false};
  std::string path_;
  std::future<void> turns_;
};

// A client sending its request a byte at a time holds nobody up, and is served once it is whole.
TEST_F(RequestLoopTest, ATricklingClientIsServedWhileOthersAreAnsweredMeanwhile) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the requests asked are an administrator's (root's)
  const DomainIpc::IntakeBounds patientBounds{std::chrono::hours(1), std::chrono::hours(1), 8};
  KorviDaemon::RequestLoop patient{server_, service_.dispatcher, service_.pollSystemEvents(), patientBounds};
  RawClient trickler(path_);
  ASSERT_TRUE(trickler.connected());
  const std::string request = R"({"action": "echo", "value": "slow"})";
  ASSERT_TRUE(trickler.trickle(request.substr(0, 12)));
  // Each row: whether the silent or half-sent connections delay an answer to a whole request.
  for (int round = 0; round < 2; ++round) {
    DomainIpc::IpcClient silent;
    ASSERT_EQ(silent.connect(path_), 0);
    auto other = client(R"({"action": "echo", "value": )" + std::to_string(round) + "}");
    Turning served(patient, path_);
    const bool answered =
        tolvkit::testing::eventually([&] { return other.wait_for(milliseconds(0)) == std::future_status::ready; });
    if (!answered) {
      trickler.close();  // the peers' close ends a loop stuck reading them
      silent.close();
    }
    served.finish();
    ASSERT_TRUE(answered) << round;
    EXPECT_EQ(other.get().reply, styled(R"({"echo": )" + std::to_string(round) + "}"));
  }
  ASSERT_TRUE(trickler.trickle(request.substr(12) + std::string(DomainIpc::kMessageTerminator)));
  Turning served(patient, path_);
  std::string reply;
  EXPECT_EQ(trickler.recv(reply), 0);
  served.finish();
  EXPECT_EQ(reply, styled(R"({"echo": "slow"})"));
}

// Whatever fits the socket's limit from an administrator is taken, but the values a request may
// make the reader build are bounded: a request of tiny values is refused before it is parsed.
TEST_F(RequestLoopTest, RequestsAreBoundedByTheirValuesNotOnlyTheirSize) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the requests asked are an administrator's (root's)
  struct Case {
    const char* name;
    std::string text;
    bool answered;
  };
  std::string tiny;
  for (int i = 0; i < 2000000; ++i) tiny += "0,";
  const std::vector<Case> cases = {
      {"over 64 KiB of text", R"({"action": "echo", "value": ")" + std::string(size_t{100} << 10, 'v') + "\"}", true},
      {"a few thousand values", R"({"action": "echo", "value": [)" + tiny.substr(0, 10000) + "0]}", true},
      {"two million values", R"({"action": "echo", "value": [)" + tiny + "0]}", false},
      {"a hundred thousand values", R"({"action": "echo", "value": [)" + tiny.substr(0, 200000) + "0]}", false},
  };
  // What is bounded here is the values, not the time: a 4 MB request must not miss the test's short read bound on
  // a loaded machine and be dropped unread.
  const DomainIpc::IntakeBounds patientBounds{std::chrono::hours(1), std::chrono::hours(1), 8};
  KorviDaemon::RequestLoop patient{server_, service_.dispatcher, service_.pollSystemEvents(), patientBounds};
  for (const Case& c : cases) {
    const size_t refusals = log_.count("faild to parse request");
    auto reply = client(c.text);
    while (reply.wait_for(milliseconds(0)) != std::future_status::ready) patient.turn();
    const ClientResult result = reply.get();
    EXPECT_EQ(result.rc, c.answered ? 0 : -1) << c.name;
    EXPECT_EQ(log_.count("faild to parse request"), refusals + (c.answered ? 0 : 1)) << c.name;
  }
}

TEST_F(RequestLoopTest, ReplyToAClientThatNeverReadsIsBounded) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the requests asked are an administrator's (root's)
  DomainIpc::IpcClient deaf;
  ASSERT_EQ(deaf.connect(path_), 0);
  ASSERT_EQ(deaf.send(R"({"action": "big"})"), 0);
  turn();
  auto next = client(R"({"action": "echo", "value": 1})");
  turn();
  EXPECT_EQ(next.get().rc, 0);
  // What the socket had taken before the bound passed, then the close: no terminator.
  std::string cut;
  EXPECT_EQ(deaf.recv(cut), -1);
  EXPECT_LT(cut.size(), size_t{1} << 20);
}

TEST_F(RequestLoopTest, SecretsInRequestAndReplyLinesAreMasked) {
  auto reply = client(R"({"action": "echo", "value": "s3cr3t-value-long", "password": "hunter2hunter2"})");
  turn();
  EXPECT_EQ(reply.get().rc, 0);
  EXPECT_TRUE(log_.contains("recieve msg >>> "));
  EXPECT_FALSE(log_.contains("hunter2hunter2")) << log_.text();
}

// What a peer sends reaches even the debug lines capped, on one line.
TEST_F(RequestLoopTest, ALargeRequestReachesTheDebugLogCapped) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the requests asked are an administrator's (root's)
  auto reply = client(R"({"action": "echo", "value": 1, "padding": ")" + std::string(1 << 20, 'p') + "\"}");
  turn();
  EXPECT_EQ(reply.get().rc, 0);
  EXPECT_EQ(log_.count("recieve msg >>> "), 1u);
  EXPECT_LT(log_.text().size(), 4096u);
}

// A stop signal sent to the loop's thread ends run() at once (the wait for a client is interrupted),
// and a thread started after the signals were set up keeps them blocked.
TEST(StopSignalsTest, StopEndsTheLoopAndLaterThreadsKeepTheSignalsBlocked) {
  tolvkit::testing::TempDir dir;
  DomainIpc::IpcServer server;
  ASSERT_EQ(server.open(dir.file("s.sock")), 0);
  DispatchingService service;
  KorviDaemon::RequestLoop loop(server, service.dispatcher, service.pollSystemEvents(), kTestBound);
  std::promise<pthread_t> ready;
  bool laterThreadBlocked = false;
  std::chrono::steady_clock::duration ran{};
  std::thread loopThread([&] {
    KorviDaemon::StopSignals signals;
    std::thread later([&] {
      sigset_t mask;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      laterThreadBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGQUIT) == 1;
    });
    later.join();
    ready.set_value(::pthread_self());
    const auto start = std::chrono::steady_clock::now();
    loop.run(signals);
    ran = std::chrono::steady_clock::now() - start;
  });
  const pthread_t target = ready.get_future().get();
  ASSERT_EQ(::pthread_kill(target, SIGTERM), 0);
  loopThread.join();
  EXPECT_TRUE(laterThreadBlocked);
  EXPECT_LT(ran, std::chrono::milliseconds(3500));
  EXPECT_GE(service.polls, 1);
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0);
}

}  // namespace

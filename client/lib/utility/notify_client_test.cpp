/*
 * Runs the client against a real NATS server on the loopback address, with TLS and a CA made for
 * the suite. Messages go out through a separate publisher, and counters record the handler calls
 * made on the library's threads. Covered are subscribing, waiting, connection errors, the
 * difference between a lost and a closed connection, and shutting the library down. Without a
 * server on the machine the tests that need one are skipped.
 */
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <korvi-daemon/utility/notify_client.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/nats_server.h>

#include <korvi-daemon/testing/nats_publisher.h>

namespace {

// Counts handler calls from the library's threads and lets the test wait for a number of them.
class CallCounter {
 public:
  std::function<void()> handler() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits up to a minute for at least `count` calls and returns false if they do not come. The
  // total is never reset, so calls made before the wait count as well.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class NotifyClientTest : public ::testing::Test {
 protected:
  // The stand-in makes the CA and the 127.0.0.1 certificate the servers present; one for the suite.
  static void SetUpTestSuite() {
    // With no server available cloud_ stays null. SetUp has to skip before it reads the
    // certificate paths from it.
    if (tolvkit::testing::missing(tolvkit::testing::Need::kNatsServer).empty())
      cloud_ = new tolvkit::testing::CloudStandin();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kNatsServer);
    const std::string dir = std::filesystem::path(cloud_->caFile()).parent_path();
    certOptions_.certFile = dir + "/server-cert.pem";
    certOptions_.keyFile = dir + "/server-key.pem";
  }

  // The tests leave the port at 0 and ask the server afterwards for the one it uses.
  std::unique_ptr<tolvkit::testing::NatsServer> startServer(const std::string& token = "", int port = 0) {
    auto options = certOptions_;
    options.token = token;
    options.port = port;
    return std::make_unique<tolvkit::testing::NatsServer>(options);
  }

  // Requires TLS and keeps verification on, so the CA has to be loaded before Connect or the
  // handshake is refused.
  std::unique_ptr<Notify::Client> connect(int port, const std::string& token = "") {
    auto client = std::make_unique<Notify::Client>(Notify::CreateUrl("127.0.0.1", port, token), true, false);
    client->LoadCert(cloud_->caFile().c_str());
    client->Connect();
    return client;
  }

  void publish(int port, const std::string& subject, const std::string& payload) {
    korvi::testing::natsPublish(port, cloud_->caFile(), subject, payload);
  }

  // Static, because gtest makes a new fixture object for each test while the certificates are
  // shared by the suite.
  static tolvkit::testing::CloudStandin* cloud_;
  tolvkit::testing::NatsServer::Options certOptions_;
};

tolvkit::testing::CloudStandin* NotifyClientTest::cloud_ = nullptr;

TEST(NotifySubjectTest, RolesInDecimal) {
  EXPECT_EQ(Notify::getSubject(Notify::RoleAgent(12, 345)), "TolvId:12_DeviceId:345");
  // The largest unsigned 64-bit number; a signed conversion on the way would print it as -1.
  EXPECT_EQ(Notify::getSubject(Notify::RoleRecovery(7, 18446744073709551615ULL)),
            "TolvId:7_RunningTaskId:18446744073709551615");
}

TEST_F(NotifyClientTest, AsyncSubscriptionReceivesAndRefusesASecond) {
  auto server = startServer();
  auto client = connect(server->port());
  CallCounter first;
  client->SubscribeAsync(Notify::RoleAgent(12, 345), first.handler());
  CallCounter second;
  try {
    client->SubscribeAsync(Notify::RoleAgent(12, 345), second.handler());
    ADD_FAILURE() << "a second subscription was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The client has already subscribed");
  }

  // The payload is not looked at: anything on the subject wakes the handler.
  publish(server->port(), "TolvId:12_DeviceId:345", "notify");
  publish(server->port(), "TolvId:12_DeviceId:345", "other");
  // Another device's subject. The server does not deliver it here, so the two calls awaited below
  // come from the two messages before it.
  publish(server->port(), "TolvId:12_DeviceId:346", "notify");
  ASSERT_TRUE(first.waitFor(2));
  // The refused call must not have replaced the first handler.
  EXPECT_EQ(second.count(), 0);
}

TEST_F(NotifyClientTest, WaitNotifyAcceptsOnlyTheNotifyPayload) {
  auto server = startServer();
  auto client = connect(server->port());
  client->SubscribeSync(Notify::RoleAgent(1, 2));
  // Nothing has been published yet, so the 50 ms run out and the result is false, not an
  // exception.
  EXPECT_FALSE(client->WaitNotify(50));

  publish(server->port(), "TolvId:1_DeviceId:2", "notify");
  // The minute is only an upper bound; the call returns as soon as the message is there.
  EXPECT_TRUE(client->WaitNotify(60000));

  // Begins with the accepted payload but is longer: the comparison takes the whole text, not a
  // prefix.
  publish(server->port(), "TolvId:1_DeviceId:2", "notify-later");
  try {
    client->WaitNotify(60000);
    ADD_FAILURE() << "a foreign payload was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Received invalid message data.");
  }
}

TEST_F(NotifyClientTest, ConnectFailuresCarryTheLibraryText) {
  auto server = startServer("s3cret");
  try {
    connect(server->port(), "wrong");
    ADD_FAILURE() << "a wrong token was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Authorization Violation"), std::string::npos) << e.what();
    // The error text must not repeat the token from the URL, since such texts tend to end up in
    // logs.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(connect(server->port(), "s3cret"));

  // An unverified server certificate is refused: no CA loaded.
  Notify::Client untrusting(Notify::CreateUrl("127.0.0.1", server->port(), "s3cret"), true, false);
  EXPECT_THROW(untrusting.Connect(), std::runtime_error);

  // A port with no listener, so connecting fails before TLS or the token plays a part.
  const int closed = tolvkit::testing::unusedLoopbackPort();
  EXPECT_THROW(connect(closed), std::runtime_error);
}

TEST_F(NotifyClientTest, DisconnectHandlerSeesTheServerGoButNotTheOwnClose) {
  auto server = startServer();
  CallCounter lost;
  auto client = std::make_unique<Notify::Client>(Notify::CreateUrl("127.0.0.1", server->port(), ""), true, false);
  client->LoadCert(cloud_->caFile().c_str());
  // Set before Connect, so that no disconnection can go unnoticed.
  client->SetDisconnectHandler(lost.handler());
  client->Connect();
  CallCounter messages;
  client->SubscribeAsync(Notify::RoleAgent(1, 1), messages.handler());

  // The successor replaces it while the old connection's callbacks may still be on their way:
  // they reach state the library still holds, and never the successor's handler.
  CallCounter successorLost;
  auto successor = std::make_unique<Notify::Client>(Notify::CreateUrl("127.0.0.1", server->port(), ""), true, false);
  successor->LoadCert(cloud_->caFile().c_str());
  successor->SetDisconnectHandler(successorLost.handler());
  // Closes the first connection while its disconnect handler is still set. Its own close must not
  // count as a loss, so `lost` stays at 0.
  client.reset();
  successor->Connect();
  successor->SubscribeAsync(Notify::RoleAgent(1, 1), messages.handler());
  publish(server->port(), "TolvId:1_DeviceId:1", "notify");
  // Both clients share this counter, but only the successor is subscribed when the message is
  // published. The wait also gives late callbacks of the old connection time to show up in the
  // counts below.
  ASSERT_TRUE(messages.waitFor(1));
  EXPECT_EQ(lost.count(), 0);
  EXPECT_EQ(successorLost.count(), 0);

  // Now the connection really is lost: the living client's handler is called, and the closed one's
  // still is not.
  server->stop();
  ASSERT_TRUE(successorLost.waitFor(1));
  EXPECT_EQ(lost.count(), 0);
}

// The threads of this process: the library's own among them while it is open.
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Once the clients are gone the library's own threads end with it, and the next client opens it
// again and is served.
TEST_F(NotifyClientTest, ClosingTheLibraryEndsItsThreadsAndTheNextClientOpensItAgain) {
  auto server = startServer();
  // Opens the library by hand, so that the baseline taken next already includes its own threads.
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  const size_t open = threadCount();
  {
    auto client = connect(server->port());
    CallCounter messages;
    client->SubscribeAsync(Notify::RoleAgent(5, 6), messages.handler());
    publish(server->port(), "TolvId:5_DeviceId:6", "notify");
    ASSERT_TRUE(messages.waitFor(1));
  }
  // The connection's own threads end after it.
  ASSERT_TRUE(tolvkit::testing::eventually([&] { return threadCount() <= open; }));

  Helper::closeNats();
  // Strictly below the baseline: the threads that belong to the library itself are gone too, not
  // just those of the connection.
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return threadCount() < open; }));

  // Nothing opens the library explicitly here; connecting has to do it.
  auto next = connect(server->port());
  CallCounter messages;
  next->SubscribeAsync(Notify::RoleAgent(5, 6), messages.handler());
  publish(server->port(), "TolvId:5_DeviceId:6", "notify");
  EXPECT_TRUE(messages.waitFor(1));
}

}  // namespace

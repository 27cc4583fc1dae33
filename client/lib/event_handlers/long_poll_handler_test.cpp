#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <korvi-daemon/event_handlers/long_poll_handler.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/nats_server.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/nats_publisher.h>
#include "agent_api_fixture.h"

namespace {

using tolvkit::testing::NatsServer;
using tolvkit::testing::ScopedEnv;

constexpr char kSubject[] = "TolvId:12_DeviceId:345";
constexpr char kDeviceNamePath[] = "/agent-backup/v1/device/345";

// The long-poll loop on a recorded clock against a real nats-server: the daemon trusts the
// stand-in's CA, reaches the channel at the address a test gives, and runs on its own thread.
class LongPollTest : public korvi::testing::AgentApiTest {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kNatsServer);
    AgentApiTest::SetUp();
    const std::filesystem::path standinDir = std::filesystem::path(cloud_->caFile()).parent_path();
    serverOptions_.certFile = standinDir / "server-cert.pem";
    serverOptions_.keyFile = standinDir / "server-key.pem";
    std::filesystem::copy_file(cloud_->caFile(), dir_.file("certs.pem"));
    daemonFolder_ = std::make_unique<ScopedEnv>(PathsImpl::kDaemonFolderEnv, dir_.path());
    Paths::getInstance().initialize(new PathsImpl);
    ConnectionInfo info;
    info.device_id = kDevice;
    info.main_account_id = "12";
    info.token = "agent-token";
    ConnectionManager::getInstance()->setConnectionInfo(info, Korvi::Http::ProxyInfo());
    Cache::KVService& settings = Cache::KVService::getInstance();
    settings.set(Cache::KVService::KEY_ID, "access-1");
    settings.set(Cache::KVService::KEY_NATIVE_LOGIN, "1");
    settings.set(Cache::KVService::KEY_AUTH_FORK, "0");
    BackupDataManager& state = BackupDataManager::getInstance();
    state.setUpdateTaskEventGuardFinished(false);
    state.setUpdateRunningTaskEventGuardFinished(false);
    state.setDisconnected(true);
  }

  void TearDown() override {
    stopLoop();
    address_.reset();
    daemonFolder_.reset();
    Paths::getInstance().initialize(new PathsImpl);
    if (tolvkit::testing::missing(tolvkit::testing::Need::kNatsServer).empty()) AgentApiTest::TearDown();
  }

  std::unique_ptr<NatsServer> startServer(int port = 0, const std::string& token = "") {
    NatsServer::Options options = serverOptions_;
    options.port = port;
    options.token = token;
    return std::make_unique<NatsServer>(options);
  }

  void pointAt(int port) {
    address_ = std::make_unique<ScopedEnv>("KORVI_NOTIFY_ADDRESS", "127.0.0.1:" + std::to_string(port));
  }

  void startLoop() {
    loop_ = std::thread([this] {
      try {
        AsyncEvent event;
        LongPollHandler().handle(event);
      } catch (...) {
        raised_ = std::current_exception();
      }
    });
  }
  void stopLoop() {
    BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_NONE);
    if (loop_.joinable()) loop_.join();
    BackupDataManager::getInstance().setServiceAbort(false, ABORT_REASON_NONE);
  }

  static int queued(const std::string& type) {
    int n = 0;
    for (const AsyncEvent& e : AsyncEventList::getInstance().idleEventsForTesting()) n += e.type == type;
    return n;
  }

  void publish(int port) { korvi::testing::natsPublish(port, cloud_->caFile(), kSubject, "notify"); }

  tolvkit::testing::RecordingTimeSource clock_;
  NatsServer::Options serverOptions_;
  std::unique_ptr<ScopedEnv> daemonFolder_;
  std::unique_ptr<ScopedEnv> address_;
  std::thread loop_;
  std::exception_ptr raised_;
};

TEST_F(LongPollTest, EachMessagePullsOnceAndANewTokenReconnectsOnce) {
  korvi::testing::LogCapture log;
  auto server = startServer();
  pointAt(server->port());
  // Connected passes take a real millisecond so that the loop does not spin.
  clock_.setSleepHook([](uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  tolvkit::testing::ScopedTimeSource installed(clock_);
  startLoop();

  // The first connection: one pull, both first updates, connected, the device name sent at once.
  ASSERT_TRUE(eventually([] { return !BackupDataManager::getInstance().isDisconnected(); }));
  EXPECT_EQ(queued("pull_event"), 1);
  EXPECT_EQ(queued("update_task"), 1);
  EXPECT_EQ(queued("update_running_task"), 1);
  ASSERT_TRUE(eventually([] { return cloud_->requests(kDeviceNamePath).size() == 1; }))
      << cloud_->requests(kDeviceNamePath).size() << " device updates\n"
      << log.text();
  EXPECT_EQ(queued("billing_user_info"), 1);
  const Json::Value patch = cloud_->requests(kDeviceNamePath)[0];
  EXPECT_EQ(patch["method"].asString(), "PATCH");
  EXPECT_NE(patch["body"].asString().find("device_name"), std::string::npos);

  publish(server->port());
  publish(server->port());
  ASSERT_TRUE(eventually([] { return queued("pull_event") == 3; }));

  // A new access token: a new client within a pass (its connection pulls once more), the old
  // subscription gone, so one message still pulls once.
  Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, "access-2");
  ASSERT_TRUE(eventually([&] { return log.count("Long poll connected to Korvi notify service") == 2; }));
  ASSERT_TRUE(eventually([] { return queued("pull_event") == 4; }));
  publish(server->port());
  ASSERT_TRUE(eventually([] { return queued("pull_event") == 5; }));
  const size_t sleeps = clock_.sleptMicros().size();
  ASSERT_TRUE(eventually([&] { return clock_.sleptMicros().size() > sleeps + 50; }));
  EXPECT_EQ(queued("pull_event"), 5);
  EXPECT_EQ(log.count("Long poll connected to Korvi notify service"), 2u);
  EXPECT_EQ(queued("update_task"), 1);
  EXPECT_EQ(log.count("access-"), 0u);  // the token never reaches the log

  stopLoop();
  EXPECT_EQ(raised_, nullptr);
  EXPECT_TRUE(log.contains("Stop LongPollHandler"));
}

TEST_F(LongPollTest, ARefusedCredentialStopsAtTheFirstAttempt) {
  auto server = startServer(0, "server-secret");
  pointAt(server->port());
  tolvkit::testing::ScopedTimeSource installed(clock_);
  const std::string message = tolvkit::testing::raisedMessage<Korvi::Http::Unauthorized>([] {
    AsyncEvent event;
    LongPollHandler().handle(event);
  });
  EXPECT_EQ(tolvkit::testing::messageTail(message), "nats server 401/403");
  EXPECT_TRUE(clock_.sleptMicros().empty());
}

TEST_F(LongPollTest, AnOutageBacksOffReportsEveryFifthFailureAndRecovers) {
  korvi::testing::LogCapture log;
  const int port = tolvkit::testing::unusedLoopbackPort();
  pointAt(port);
  BackupDataManager& state = BackupDataManager::getInstance();
  state.setUpdateTaskEventGuardFinished(true);
  state.setUpdateRunningTaskEventGuardFinished(true);
  state.setDisconnected(false);
  // Sleeps are the back-off's one-second steps. A report marks the daemon disconnected; the hook
  // notes the recorded total at each mark and lowers it again to see the next one.
  std::vector<double> atReport;
  std::unique_ptr<NatsServer> server;
  clock_.setSleepHook([&](uint64_t) {
    if (!server && state.isDisconnected()) {
      atReport.push_back(clock_.totalSleptMicros() / 1e6);
      state.setDisconnected(false);
      if (atReport.size() == 2) server = startServer(port);
    }
    if (server) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  tolvkit::testing::ScopedTimeSource installed(clock_);
  startLoop();

  ASSERT_TRUE(eventually([] { return queued("update_running_task") == 1; }));
  // Failures 1-5 wait 2, 4, 8, 16, 32 s; the sixth is reported (after 62 s plus 0-2 s each);
  // then 64, 128 and from the eighth on 256 s; the eleventh is the second report.
  ASSERT_EQ(atReport.size(), 2u);
  EXPECT_GE(atReport[0], 62);
  EXPECT_LE(atReport[0], 62 + 10 + 1);
  EXPECT_GE(atReport[1], 1022);
  EXPECT_LE(atReport[1], 1022 + 20 + 1);
  // Both guards were cleared by the reports: the reconnection queued both updates again.
  EXPECT_EQ(queued("update_task"), 1);
  EXPECT_TRUE(eventually([] { return cloud_->requests(kDeviceNamePath).size() == 1; }));
  stopLoop();
  EXPECT_EQ(raised_, nullptr);
  EXPECT_EQ(log.count("failed to connect to server: ["), 2u);
}

TEST_F(LongPollTest, AStopDuringTheBackOffEndsTheWait) {
  pointAt(tolvkit::testing::unusedLoopbackPort());
  clock_.setSleepHook([this](uint64_t) {
    if (clock_.sleptMicros().size() == 3) BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_NONE);
  });
  tolvkit::testing::ScopedTimeSource installed(clock_);
  AsyncEvent event;
  LongPollHandler().handle(event);
  EXPECT_EQ(clock_.sleptMicros().size(), 3u);
  EXPECT_TRUE(cloud_->requests(kDeviceNamePath).empty());
}

TEST_F(LongPollTest, AnUnreadableSettingStopsTheService) {
  const std::pair<const std::string*, const char*> cases[] = {
      {&Cache::KVService::KEY_ID, "Failed to get access token"},
      {&Cache::KVService::KEY_NATIVE_LOGIN, "Failed to get native login"},
      {&Cache::KVService::KEY_AUTH_FORK, "Failed to get auth fork"},
  };
  tolvkit::testing::ScopedTimeSource installed(clock_);
  for (const auto& [key, expected] : cases) {
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    for (const std::string* other :
         {&Cache::KVService::KEY_ID, &Cache::KVService::KEY_NATIVE_LOGIN, &Cache::KVService::KEY_AUTH_FORK})
      if (other != key) Cache::KVService::getInstance().set(*other, "1");
    const std::string message = tolvkit::testing::raisedMessage<Korvi::Agent::ServiceAbort>([] {
      AsyncEvent event;
      LongPollHandler().handle(event);
    });
    EXPECT_EQ(tolvkit::testing::messageTail(message), expected);
  }
}

}  // namespace

#include <korvi-daemon/service_handlers/logout_handlers.h>

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/threads/thread_manager.h>
#include <tolvkit/testing/cloud_standin.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "zone_clouds.h"

namespace {

// Real worker threads and a real service: the logout stops and restarts the workers around the reset.
class LogoutHandlerTest : public korvi::testing::ZoneCloudTest {
 protected:
  void SetUp() override {
    ZoneCloudTest::SetUp();
    zones().setAccount("us");
    dispatcher_.addHandler("logout", new ServiceLogoutHandler);
    dispatcher_.addHandler("clean_local", new ServiceCleanLocalHandler);
    seedSignedIn();
    ThreadManager::getInstance().startAll();
  }
  void TearDown() override {
    BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
    ThreadManager::getInstance().stopAll();
    ZoneCloudTest::TearDown();
  }

  static tolvkit::testing::CloudStandin& cloud() { return zones()["us"]; }

  void seedSignedIn() {
    ConnectionInfo info;
    info.device_id = 42;
    info.token = "agent-token";
    info.email = "ana@example.com";
    connect(info);
    ASSERT_EQ(SystemDB::addConnection(info, {}), 0);
    LogData log;
    log.type = 5001;
    ASSERT_EQ(LogDB::insertLog(log), 0);
    BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_IDLE, Json::Value());
  }

  // The state both requests leave, whatever the service said.
  void expectSignedOut() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInt(), SERVICE_STATUS_NOT_CONNECTED);
    EXPECT_TRUE(ThreadManager::getInstance().isRunning());
    EXPECT_FALSE(BackupDataManager::getInstance().isServiceAbort());
    ConnectionInfo stored;
    Korvi::Http::ProxyInfo proxy;
    EXPECT_NE(SystemDB::getConnection(stored, proxy), 0);
    std::string massDeploy;
    Cache::KVService::getInstance().get(Cache::KVService::KEY_MASS_DEPLOY, massDeploy);
    EXPECT_EQ(massDeploy, "");
  }

  // Logouts the service took.
  static int logouts() { return zones().account("us")["logouts"].asInt(); }
};

TEST_F(LogoutHandlerTest, OnlyAUserRegisteredDeviceTellsTheService) {
  struct Case {
    std::string massDeploy;
    int logouts;
  };
  for (const Case& c : {Case{"", 1}, Case{"0", 1}, Case{"1", 0}}) {
    SCOPED_TRACE(c.massDeploy);
    const int before = logouts();
    seedSignedIn();
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_MASS_DEPLOY, c.massDeploy), 0);
    EXPECT_TRUE(ask(R"({"action": "logout"})").isNull());
    EXPECT_EQ(logouts() - before, c.logouts);
    expectSignedOut();
  }
}

TEST_F(LogoutHandlerTest, AnUnreachableServiceIsLoggedOnceAndTheCleanUpStillRuns) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(tolvkit::testing::unusedLoopbackPort());
  Korvi::APIService::getInstance()->initialize(
      Korvi::prepareRequestService(new Korvi::Http::CurlSender(0, {200}), Korvi::APIUser::Agent),
      Korvi::UrlInfo{closed, closed, closed});
  korvi::testing::LogCapture log;
  EXPECT_TRUE(ask(R"({"action": "logout"})").isNull());
  EXPECT_EQ(log.count("failed to send logout request ["), 1u);
  expectSignedOut();
}

TEST_F(LogoutHandlerTest, CleanLocalNeverCallsTheServiceAndASecondRunFindsNothingToFail) {
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_MASS_DEPLOY, "0"), 0);
  korvi::testing::LogCapture log;
  EXPECT_TRUE(ask(R"({"action": "clean_local"})").isNull());
  EXPECT_TRUE(ask(R"({"action": "clean_local"})").isNull());
  EXPECT_TRUE(cloud().log().empty());
  expectSignedOut();
  EXPECT_EQ(log.count("[ERROR"), 0u) << log.text();
}

TEST_F(LogoutHandlerTest, CleanLocalAnswersAFailedStoreAsAnErrorAfterRunningEveryStep) {
  struct Case {
    const char* name;
    bool logDatabase;
    const char* trigger;
  };
  const Case cases[] = {
      {"settings", false,
       "CREATE TRIGGER refuse BEFORE INSERT ON system_table WHEN NEW.key = 'mass_deploy' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
      {"activity log", true,
       "CREATE TRIGGER refuse BEFORE DELETE ON log_table BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedSignedIn();
    korvi::testing::SqlitePeer peer(c.logDatabase ? logDbPath_ : systemDbPath_);
    peer.exec(c.trigger);
    const Json::Value reply = ask(R"({"action": "clean_local"})", /*expected=*/-1);
    EXPECT_EQ(text(reply), R"({"error":{"code":3}})");
    EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInt(), SERVICE_STATUS_NOT_CONNECTED);
    EXPECT_TRUE(ThreadManager::getInstance().isRunning());
    ConnectionInfo stored;
    Korvi::Http::ProxyInfo proxy;
    EXPECT_NE(SystemDB::getConnection(stored, proxy), 0);
    peer.exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(ask(R"({"action": "clean_local"})").isNull());
  }
}

}  // namespace

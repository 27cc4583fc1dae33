// Test fixture of this folder: the request handlers registered in a dispatcher of their own over
// the process's real state: SystemDB and LogDB open on fresh files, the settings service over the
// system database, no connection, the production URLs of zone "us", and the state manager put
// back to a just-started daemon's state before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/service_handlers/connection_info_handler.h>
#include <korvi-daemon/service_handlers/status_handler.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/testing/temp_dir.h>

namespace korvi::testing {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(systemDbPath_), 0);
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(logDbPath_), 0);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    ConnectionManager::getInstance()->clearConnectionInfo();
    // The handlers only build addresses from the URLs; nothing is sent.
    Korvi::APIService::getInstance()->initialize(
        Korvi::prepareRequestService(new Korvi::Http::MockSender({200}), Korvi::APIUser::Agent),
        Korvi::prepareUrlInfo(Korvi::Site::Production, "us"));
    resetState();
    dispatcher_.addHandler("get_status", new ServiceGetStatusHandler);
    dispatcher_.addHandler("get_connection_info", new ServiceGetConnectionInfoHandler);
    dispatcher_.addHandler("get_portal_link", new ServiceGetPortalLinkHandler);
  }
  void TearDown() override {
    resetState();
    ConnectionManager::getInstance()->clearConnectionInfo();
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    LogDB::destroy();
    SystemDB::destroy();
  }

  static void resetState() {
    BackupDataManager& state = BackupDataManager::getInstance();
    state.clearStatusData();
    state.setServiceData(BackupDataManager::TYPE_ALL, SERVICE_STATUS_NONE, Json::Value());
    state.setLastBackupResult(BackupResult());
    state.setServiceAbort(false, ABORT_REASON_NONE);
  }

  // The reply to `request` as root, with the dispatcher's result.
  Json::Value ask(const std::string& request, int expected = 0) {
    Json::Value reply;
    EXPECT_EQ(dispatcher_.handleRequest(Helper::fromJsonString(request), reply, kRoot), expected) << request;
    return reply;
  }

  // Compact text of a value, and of a literal, so that values compare whatever integer type holds
  // a number.
  static std::string text(const Json::Value& value) { return Helper::toJsonString(value); }
  static std::string canonical(const std::string& literal) { return text(Helper::fromJsonString(literal)); }

  // A setting as stored ("" when unset).
  static std::string setting(const std::string& key) {
    std::string value;
    Cache::KVService::getInstance().get(key, value);
    return value;
  }
  // The status of the state manager's connection slot.
  static ServiceStatus connectionStatus() {
    ServiceStatus status = SERVICE_STATUS_NONE;
    Json::Value data;
    BackupDataManager::getInstance().getServiceData(BackupDataManager::TYPE_CONNECTION, status, data);
    return status;
  }

  void connect(const ConnectionInfo& info, const Korvi::Http::ProxyInfo& proxy = {}) {
    ConnectionManager::getInstance()->setConnectionInfo(info, proxy);
  }

  static inline const tolvkit::platform::PeerIdentity kRoot{0, 0, 1};
  tolvkit::testing::TempDir dir_;
  std::string systemDbPath_ = dir_.file("system-db.sqlite");
  std::string logDbPath_ = dir_.file("log-db.sqlite");
  ServiceCommandDispatcher dispatcher_;
};

}  // namespace korvi::testing

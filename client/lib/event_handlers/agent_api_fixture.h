// Test fixture of this folder: the daemon's API client over one cloud stand-in for the suite, the
// system database on a fresh file (settings over it), the device connected, the service running,
// no policy, no last backup and an empty asynchronous event list before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/temp_dir.h>

namespace korvi::testing {

class AgentApiTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kDevice = 345;

  static void SetUpTestSuite() {
    cloud_ = new tolvkit::testing::CloudStandin();
    key_ = new std::string(KorviTolvern::Crypto::GenerateRSAKey().first);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    CredentialStoreService::getInstance().set("private_key", *key_);
    auto* sender = new Korvi::Http::CurlSender(0, {200});
    sender->setCAPath(cloud_->caFile());
    const std::string base = cloud_->baseUrl();
    Korvi::APIService::getInstance()->initialize(Korvi::prepareRequestService(sender, Korvi::APIUser::Agent),
                                                 Korvi::UrlInfo{base, base, base});
    ConnectionInfo info;
    info.device_id = kDevice;
    info.token = "agent-token";
    ConnectionManager::getInstance()->setConnectionInfo(info, Korvi::Http::ProxyInfo());
    reset();
  }

  void TearDown() override {
    reset();
    ConnectionManager::getInstance()->clearConnectionInfo();
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    SystemDB::destroy();
  }

  static void reset() {
    BackupDataManager& state = BackupDataManager::getInstance();
    state.clearBackupPolicy();
    state.setBackedUp(false);
    state.setLastBackupResult(BackupResult());
    state.setServiceAbort(false, ABORT_REASON_NONE);
    AsyncEventList::getInstance().clearAllEvents();
  }

  // Stores a connection of kDevice, for code that reads the stored record rather than the held one.
  static void storeConnection() {
    ConnectionInfo info;
    info.device_id = kDevice;
    ASSERT_EQ(SystemDB::addConnection(info, Korvi::Http::ProxyInfo()), 0);
  }

  // The stand-in answers the next request to `path` with {"data": <data>}.
  static void replyData(const std::string& path, const std::string& data) {
    cloud_->script(tolvkit::testing::CloudStandin::replyRule(path, 200, R"({"data":)" + data + "}"));
  }

  // Polls `done` until it holds; false once a minute passed. What it waits for is another thread's
  // doing, which a loaded sanitizer run may delay by seconds; the bound only ends a hung test.
  static bool eventually(const std::function<bool()>& done) { return tolvkit::testing::eventually(done); }
  // Until the stand-in logged a request to `path`; it logs before it holds or stalls the reply.
  static bool awaitRequest(const std::string& path) {
    return eventually([&path] { return !cloud_->requests(path).empty(); });
  }

  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  static inline std::string* key_ = nullptr;
  tolvkit::testing::TempDir dir_;
};

}  // namespace korvi::testing

#include <korvi-daemon/service_handlers/create_device_handler.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/event_handlers/device.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/snapshot_info.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>

#include "../test_support/fixed_device_info.h"
#include "zone_clouds.h"

namespace {

constexpr const char* kDevicePath = "/agent-backup/v1/device";
constexpr const char* kAccountsPath = "/api/v1/accounts";
constexpr const char* kPublicKeyPath = "/umbrixa/backup/v1/key/publickey";

// The dedup repository where the cache volume would hold it.
class RepositoryPaths : public Paths::Impl {
 public:
  explicit RepositoryPaths(std::string repository) : repository_(std::move(repository)) {}
  std::string getWorkingSpacePath() override { return ""; }
  std::string getAppFolderPath() override { return ""; }
  std::string getTmpPath() override { return ""; }
  std::string getDedupRepo() override { return repository_; }
  std::string getCertPath() override { return ""; }
  std::string getRunningFilePath() override { return ""; }
  std::string getExtendedPath(const std::string&) override { return ""; }

 private:
  std::string repository_;
};

// The three zones' stand-ins; the service's answers are scripted per test.
class CreateDeviceTest : public korvi::testing::ZoneCloudTest {
 protected:
  void SetUp() override {
    ZoneCloudTest::SetUp();
    ClientLogService::getInstance().setInsertLogDBFn(&LogDB::insertLog);
    BackupDataManager::getInstance().setDeviceUuid("DEVICE-UUID-1");
    Paths::getInstance().initialize(new RepositoryPaths(repository_.path() + "/dedup"));
    Device device;
    device.device_name = "old name";
    device.agent_version = "3.4";
    ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
    dispatcher_.addHandler("create_device", new ServiceCreateDeviceHandler);
  }
  void TearDown() override {
    Paths::getInstance().initialize(nullptr);
    ClientLogService::getInstance().setInsertLogDBFn({});
    AsyncEventList::getInstance().clearAllEvents();
    ZoneCloudTest::TearDown();
  }

  static tolvkit::testing::CloudStandin& cloud(const std::string& zone = "us") { return zones()[zone]; }
  static void reply(const std::string& path, const std::string& body, const std::string& zone = "us") {
    cloud(zone).script(tolvkit::testing::CloudStandin::replyRule(path, 200, body));
  }
  static void registered(const std::string& accountType = "business", uint64_t deviceId = 1001,
                         const std::string& prefix = "", const std::string& zone = "us") {
    reply(prefix + kDevicePath,
          R"({"data": {"display_name": "Ana's Mac", "agent_token": "agent-7", "device_id": )" + std::to_string(deviceId) +
              R"(, "main_account_id": 77, "account_type": ")" + accountType +
              R"(", "login_user": "ana", "backup_role": 2, "email": "ana@example.com", "login_user_name": "ana",)"
              R"( "tenant": "acme"}})",
          zone);
  }

  // The paths zone `zone` was asked, in order.
  static std::vector<std::string> askedPaths(const std::string& zone = "us") {
    std::vector<std::string> paths;
    for (const Json::Value& record : cloud(zone).log()) paths.push_back(record["path"].asString());
    return paths;
  }

  // A failed registration of a never-connected device forgets what the request stored.
  void expectForgotten() {
    EXPECT_EQ(connectionStatus(), SERVICE_STATUS_CONNECT_FAILED);
    EXPECT_EQ(setting("id"), "");
    EXPECT_EQ(setting("zid"), "");
    EXPECT_EQ(setting("auth_fork"), "0");
    EXPECT_EQ(setting("mass_deploy"), "0");
    EXPECT_EQ(credential("private_key"), "");
    EXPECT_FALSE(Korvi::APIService::getInstance()->scopeAPI());
  }

  korvi::testing::FixedDeviceInfo device_{"14.2-x64-arm", true};
  tolvkit::testing::TempDir repository_;
};

TEST_F(CreateDeviceTest, RegistersAfterTheEncryptionKeyCheckAndConnects) {
  struct Case {
    std::string accountType;
    std::vector<std::string> asked;
    std::string email;
  };
  for (const Case& c : {Case{"korvi", {kPublicKeyPath, kDevicePath}, "ana@acme.korvi.us"},
                        Case{"tolv", {kAccountsPath, kPublicKeyPath, kDevicePath}, "ana@example.com"}}) {
    SCOPED_TRACE(c.accountType);
    cloud().clearLog();
    Cache::KVService::getInstance().set("connection", "");
    reply(kAccountsPath, R"({"is_registered": true, "account_status": "active"})");
    reply(kPublicKeyPath, R"({"public_key": "pem"})");
    registered(c.accountType);
    const Json::Value answer =
        ask(R"({"action": "create_device", "account_type": ")" + c.accountType + R"(", "subscription_id": "sub-1", "zid": "us"})");
    EXPECT_EQ(text(answer), canonical(R"({"account_type": ")" + c.accountType + R"("})"));
    EXPECT_EQ(askedPaths(), c.asked);

    const Json::Value body = Helper::fromJsonString(cloud().requests(kDevicePath).at(0)["body"].asString());
    EXPECT_EQ(body["device_uuid"].asString(), "DEVICE-UUID-1");
    EXPECT_EQ(body["platform_type"].asInt(), 2);
    EXPECT_EQ(body["os_version"].asString(), "14.2-x64-arm");
    EXPECT_EQ(body["backup_type"].asInt(), 1);
    EXPECT_EQ(body["version_number"].asString(), "3.5.0-0685");

    ConnectionInfo stored;
    Korvi::Http::ProxyInfo proxy;
    ASSERT_EQ(SystemDB::getConnection(stored, proxy), 0);
    EXPECT_EQ(stored.device_id, 1001u);
    EXPECT_EQ(stored.token, "agent-7");
    EXPECT_EQ(stored.main_account_id, "77");
    EXPECT_EQ(stored.email, c.email);
    EXPECT_EQ(setting("connection"), R"({"device_id":1001,"login_user":"ana","subscription_id":"sub-1","zid":"us"})");
    EXPECT_EQ(setting("auth_fork"), "0");
    EXPECT_EQ(setting("mass_deploy"), "0");
    EXPECT_EQ(connectionStatus(), SERVICE_STATUS_IDLE);
    EXPECT_EQ(AsyncEventList::getInstance().idleEventsForTesting().size(), 8u);
    std::list<LogData> logs;
    ASSERT_EQ(LogDB::dumpLogs(logs, 0), 0);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().type, 5001);
    Device device;
    ASSERT_EQ(SystemDB::getDeviceInfo(device), 0);
    EXPECT_EQ(device.os_version, "14.2-x64-arm");
    EXPECT_EQ(device.agent_version, "3.4");
    SystemDB::removeConnection();
    AsyncEventList::getInstance().clearAllEvents();
    LogDB::clearLogs();
  }
}

TEST_F(CreateDeviceTest, EncryptionKeyProblemsAnswerTheirCodes) {
  const std::string base = Korvi::APIService::getInstance()->getBaseUrl();
  struct Case {
    const char* name;
    Json::Value rule;
    int code;
    bool baseUrl;
    size_t publicKeyRequests;
  };
  auto rule = [](const std::string& text) { return Helper::fromJsonString(text); };
  const Case cases[] = {
      {"not registered", rule(R"({"path": "/api/v1/accounts", "status": 200,)"
                              R"( "json": {"is_registered": false, "account_status": "new"}})"),
       17, true, 0},
      {"no members", rule(R"({"path": "/api/v1/accounts", "status": 200, "json": {"is_registered": false}})"), 4, false,
       0},
      {"404", rule(R"({"path": "/umbrixa/backup/v1/key/publickey", "status": 404, "json": {}})"), 18, true, 1},
      {"no key pair",
       tolvkit::testing::CloudStandin::exceptionRule(kPublicKeyPath, 404, "tolvkit::exception::server::KeyPairNotFound",
                                                     "no pair"),
       18, true, 1},
      {"dropped", rule(R"({"path": "/umbrixa/backup/v1/key/publickey", "close": true, "times": -1})"), 19, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().clearScript();
    cloud().clearLog();
    cloud().script(c.rule);  // before the ordinary answers: the first matching rule fires
    reply(kAccountsPath, R"({"is_registered": true, "account_status": "active"})");
    const Json::Value answer =
        ask(R"({"action": "create_device", "account_type": "business", "subscription_id": "s", "zid": "us"})", -1);
    EXPECT_EQ(answer["error"]["code"].asInt(), c.code);
    EXPECT_EQ(answer["error"].isMember("base_url"), c.baseUrl);
    if (c.baseUrl) {
      EXPECT_EQ(answer["error"]["base_url"].asString(), base);
    }
    EXPECT_EQ(cloud().requests(kPublicKeyPath).size(), c.publicKeyRequests);
    EXPECT_TRUE(cloud().requests(kDevicePath).empty());
    expectForgotten();
  }
  // An account that skipped its key with the service provider goes on to register.
  cloud().clearScript();
  reply(kAccountsPath, R"({"is_registered": false, "account_status": "msp_skipped"})");
  reply(kPublicKeyPath, "{}");
  registered();
  EXPECT_EQ(ask(R"({"action": "create_device", "account_type": "business", "zid": "us"})")["account_type"].asString(),
            "business");
}

TEST_F(CreateDeviceTest, MassDeploymentByAuthTokenForksTheAuthorisationUnderTheScopePrefix) {
  const auto [tokenKey, tokenPublic] = KorviTolvern::Crypto::GenerateRSAKey();
  Json::Value token;
  token["PRIVATE_KEY"] = tokenKey;
  token["ACCESS_TOKEN"] = "access-1";
  token["SUBSCRIPTION_ID"] = "sub-9";
  token["ZID"] = "eu";
  token["ACCOUNT_TYPE"] = "korvi";
  const std::string tokenText = Helper::toJsonString(token);
  std::unique_ptr<char[]> encoded(AgentBackup::Utility::Crypto::SzBase64EncBuffer(
      reinterpret_cast<const unsigned char*>(tokenText.data()), static_cast<int>(tokenText.size())));
  registered("korvi", 1001, "/scope", "eu");
  reply("/scope/agent-backup/v1/device/1001/authfork", R"({"data": {"token": "forked-token"}})", "eu");

  Json::Value request;
  request["action"] = "create_device";
  request["mass_deploy"] = true;
  request["is_auth_fork"] = true;
  request["subscription_id"] = "ignored";
  request["zid"] = "us";
  request["auth_token"]["value"] = encoded.get();
  Json::Value answer;
  ASSERT_EQ(dispatcher_.handleRequest(request, answer, kRoot), 0) << text(answer);

  EXPECT_TRUE(askedPaths("us").empty());
  EXPECT_EQ(askedPaths("eu"), (std::vector<std::string>{"/scope/agent-backup/v1/device",
                                                        "/scope/agent-backup/v1/device/1001/authfork"}));
  const Json::Value fork = cloud("eu").requests("/scope/agent-backup/v1/device/1001/authfork").at(0);
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(fork, "Host").rfind("backup.eu.korvi.example", 0), 0u);
  const Json::Value forkBody = Helper::fromJsonString(fork["body"].asString());
  EXPECT_NE(forkBody["public_key"].asString().find("PUBLIC KEY"), std::string::npos);
  EXPECT_FALSE(forkBody["korvi_date"].asString().empty());
  EXPECT_EQ(setting("id"), "forked-token");
  EXPECT_EQ(setting("subscription_id"), "sub-9");
  EXPECT_EQ(setting("zid"), "eu");
  EXPECT_EQ(setting("mass_deploy"), "1");
  EXPECT_EQ(setting("auth_fork"), "1");
  EXPECT_NE(credential("private_key"), tokenKey);
  EXPECT_NE(credential("private_key").find("PRIVATE KEY"), std::string::npos);

  // A fork answered without a token fails the registration.
  ConnectionManager::getInstance()->clearConnectionInfo();
  registered("korvi", 1001, "/scope", "eu");
  reply("/scope/agent-backup/v1/device/1001/authfork", R"({"data": {}})", "eu");
  answer = Json::Value();
  EXPECT_EQ(dispatcher_.handleRequest(request, answer, kRoot), -1);
  EXPECT_EQ(answer["error"]["code"].asInt(), 4);
  expectForgotten();
}

TEST_F(CreateDeviceTest, MassDeploymentCredentialsAreStoredAsSentOrTrimmed) {
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";
  trimPrivateKey(pem);
  EXPECT_EQ(pem, "\nMIIB\n");
  std::string bare = "MIIB\n-----END RSA PRIVATE KEY-----";
  trimPrivateKey(bare);
  EXPECT_EQ(bare, "MIIB\n");

  // Undecodable: nothing is asked of the service.
  EXPECT_EQ(ask(R"({"action": "create_device", "mass_deploy": true, "is_auth_fork": true,)"
                R"( "auth_token": {"value": "bm90IGpzb24="}})",
                -1)["error"]["code"]
                .asInt(),
            4);
  EXPECT_TRUE(askedPaths().empty());
  expectForgotten();

  // Without auth fork the request's key is kept exactly; an auth fork without a token fails.
  reply(kPublicKeyPath, "{}");
  registered("korvi");
  ASSERT_EQ(ask(R"({"action": "create_device", "mass_deploy": true, "account_type": "korvi", "zid": "us",)"
                R"( "id": {"value": "tok-1"}, "private_key": "-----BEGIN RSA PRIVATE KEY-----\nK\n"})")
                .isMember("error"),
            false);
  EXPECT_EQ(setting("id"), "tok-1");
  EXPECT_EQ(credential("private_key"), "-----BEGIN RSA PRIVATE KEY-----\nK\n");
}

TEST_F(CreateDeviceTest, AnotherAccountRemovesTheLocalBackupDataAndTheSameOneNothing) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::MacosStandin mac;
  std::filesystem::create_directories(repository_.path() + "/dedup/data");
  tolvkit::testing::writeFile(repository_.path() + "/dedup/data/b0", "bucket");
  SnapshotInfo snapshot;
  int64_t id = 0;
  ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
  Cache::KVService& settings = Cache::KVService::getInstance();
  ASSERT_EQ(settings.set("cache_volume_uuid", "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88"), 0);
  ASSERT_EQ(settings.set("cache_volume_id", "disk3s5"), 0);
  ASSERT_EQ(settings.set("zid", "us"), 0);
  ASSERT_EQ(settings.set("subscription_id", "sub-1"), 0);

  ConnectionInfo same;
  same.device_id = 1001;
  same.login_user = "ana";
  const std::string fingerprint = R"({"device_id":1001,"login_user":"ana","subscription_id":"sub-1","zid":"us"})";
  ASSERT_EQ(settings.set("connection", fingerprint), 0);
  ServiceCreateDeviceHandler handler;
  EXPECT_EQ(handler.clearSnapshot(same), 0);
  EXPECT_TRUE(mac.calls().empty());
  EXPECT_TRUE(std::filesystem::exists(repository_.path() + "/dedup/data/b0"));
  EXPECT_EQ(setting("cache_volume_id"), "disk3s5");

  for (const ConnectionInfo& other : {[] { ConnectionInfo c; c.device_id = 1002; c.login_user = "ana"; return c; }(),
                                      [] { ConnectionInfo c; c.device_id = 1001; c.login_user = "bo"; return c; }()}) {
    ASSERT_EQ(settings.set("connection", fingerprint), 0);
    ASSERT_EQ(settings.set("cache_volume_id", "disk3s5"), 0);
    ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
    mac.clearCalls();
    EXPECT_EQ(handler.clearSnapshot(other), 0);
    std::vector<SnapshotInfo> left;
    ASSERT_EQ(SystemDB::getSnapshotList("", left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(std::filesystem::exists(repository_.path() + "/dedup"));
    bool deleted = false;
    for (const auto& call : mac.calls()) {
      deleted |= call.argv == std::vector<std::string>{"diskutil", "apfs", "deleteVolume",
                                                        "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88"};
    }
    EXPECT_TRUE(deleted);
    EXPECT_EQ(setting("cache_volume_id"), "");
    EXPECT_EQ(setting("cache_volume_uuid"), "");
    EXPECT_EQ(setting("connection"), R"({"device_id":)" + std::to_string(other.device_id) + R"(,"login_user":")" +
                                         other.login_user + R"(","subscription_id":"sub-1","zid":"us"})");
    std::filesystem::create_directories(repository_.path() + "/dedup");
    settings.set("cache_volume_uuid", "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88");
  }
}

// A connected device keeps working when a stray registration fails: its credentials, zone and
// connection stay; and a reply the handler cannot read never leaves the daemon "connecting".
TEST_F(CreateDeviceTest, AFailedRegistrationKeepsAWorkingConnectionAndNeverHangsInConnecting) {
  ConnectionInfo held;
  held.device_id = 900;
  held.token = "agent-old";
  connect(held);
  Cache::KVService& settings = Cache::KVService::getInstance();
  settings.set("id", "token-old");
  settings.set("zid", "us");
  settings.set("mass_deploy", "0");
  CredentialStoreService::getInstance().set("private_key", "key-old");
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_IDLE,
                                                  Json::Value());
  cloud("eu").script(Helper::fromJsonString(R"({"path": "/api/v1/accounts", "close": true, "times": -1})"));
  EXPECT_EQ(ask(R"({"action": "create_device", "mass_deploy": true, "zid": "eu", "account_type": "business",)"
                R"( "id": {"value": "token-new"}, "private_key": "key-new"})",
                -1)["error"]["code"]
                .asInt(),
            19);
  EXPECT_EQ(setting("id"), "token-old");
  EXPECT_EQ(setting("zid"), "us");
  EXPECT_EQ(setting("mass_deploy"), "0");
  EXPECT_EQ(credential("private_key"), "key-old");
  EXPECT_EQ(Korvi::APIService::getInstance()->getZone(), "us");
  EXPECT_EQ(connectionStatus(), SERVICE_STATUS_IDLE);
  ConnectionInfo now;
  Korvi::Http::ProxyInfo proxy;
  ASSERT_EQ(ConnectionManager::getInstance()->getConnectionInfo(now, proxy), 0);
  EXPECT_EQ(now.token, "agent-old");

  ConnectionManager::getInstance()->clearConnectionInfo();
  cloud().clearScript();
  reply(kPublicKeyPath, "{}");
  reply(kDevicePath, R"({"data": {"device_id": "not a number", "account_type": "korvi"}})");
  EXPECT_EQ(ask(R"({"action": "create_device", "account_type": "korvi", "zid": "us"})", -1)["error"]["code"].asInt(), 4);
  expectForgotten();
}

}  // namespace

#include <korvi-daemon/service_handlers/create_device_handler.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/event_handlers/routine_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/utility/crypto.h>
#include <korvi-daemon/utility/paths.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/recording_time_source.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/pinned_path.h>
#include <korvi-daemon/testing/repository_paths.h>
#include <korvi-daemon/testing/world_device_info.h>
#include "zone_clouds.h"

namespace {

using korvi::testing::Pinned;
using korvi::testing::RepositoryPaths;

constexpr const char* kDevicePath = "/agent-backup/v1/device";
constexpr const char* kAccountsPath = "/api/v1/accounts";
constexpr const char* kPublicKeyPath = "/umbrixa/backup/v1/key/publickey";

constexpr const char* kSnapshot = "korvi-1";
constexpr const char* kCacheVolume = "7A8B9C0D-1E2F-4A3B-8C5D-6E7F8A9B0CCC";

// A backup version's record naming snapshot kSnapshot of the stand-in's data volume.
SnapshotInfo recordedSnapshot() {
  APFSVolume data;
  data.uuid = "3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E88";
  data.type = APFSVolumeTYPE::Backup;
  data.snapshot_id = kSnapshot;
  APFSContainer container;
  container.apfs_volumes = {data};
  SnapshotInfo info;
  info.device_spec.disk_layout.apfs_containers = {container};
  return info;
}

// The three zones' stand-ins, zone "us" holding a signed-in account whose key pair is set up; the
// daemon signs with the key the stand-ins accept. Faults are scripted per test.
class CreateDeviceTest : public korvi::testing::ZoneCloudTest {
 protected:
  void SetUp() override {
    ZoneCloudTest::SetUp();
    zones().setAccount("us");
    CredentialStoreService::getInstance().set("private_key", zones().signingKey());
    Cache::KVService::getInstance().set("id", "access-token");
    ClientLogService::getInstance().setInsertLogDBFn(&LogDB::insertLog);
    BackupDataManager::getInstance().setDeviceUuid("DEVICE-UUID-1");
    Paths::getInstance().initialize(new RepositoryPaths(repository_.path() + "/dedup"));
    Device device;
    device.device_name = "old name";
    device.agent_version = "3.4";
    ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
    dispatcher_.addHandler("create_device", new ServiceCreateDeviceHandler);
    setSystem("14.2", "ARM64", "macOS");
    ASSERT_EQ(device_.initialize(), 0);
  }
  void TearDown() override {
    Paths::getInstance().initialize(nullptr);
    ClientLogService::getInstance().setInsertLogDBFn({});
    AsyncEventList::getInstance().clearAllEvents();
    ZoneCloudTest::TearDown();
  }

  // The facts the Mac's tools print.
  void setSystem(const std::string& version, const std::string& architecture, const std::string& productName) {
    Json::Value world = mac_.world();
    world["system"]["os_version"] = version;
    world["system"]["architecture"] = architecture;
    world["system"]["product_name"] = productName;
    mac_.setWorld(world);
  }
  static tolvkit::testing::CloudStandin& cloud(const std::string& zone = "us") { return zones()[zone]; }
  static void reply(const std::string& path, const std::string& body, const std::string& zone = "us") {
    cloud(zone).script(tolvkit::testing::CloudStandin::replyRule(path, 200, body));
  }
  // The account's user as the registration reply names it.
  static void userOf(const std::string& zone, const std::string& accountType) {
    zones().setAccount(zone, R"({"user": {"display_name": "Ana's Mac", "main_account_id": 77, "account_type": ")" +
                                 accountType +
                                 R"(", "login_user": "ana", "backup_role": 2, "email": "ana@example.com",)"
                                 R"( "login_user_name": "ana", "tenant": "acme"}})");
  }
  // The connection the daemon holds (device id 0 when none).
  static ConnectionInfo held() {
    ConnectionInfo info;
    Korvi::Http::ProxyInfo proxy;
    ConnectionManager::getInstance()->getConnectionInfo(info, proxy);
    return info;
  }

  // The paths zone `zone` was asked, in order.
  static std::vector<std::string> askedPaths(const std::string& zone = "us") {
    std::vector<std::string> paths;
    for (const Json::Value& record : cloud(zone).log()) paths.push_back(record["path"].asString());
    return paths;
  }

  // The world gains the cache volume kCacheVolume.
  static void addCacheVolume(tolvkit::testing::MacosStandin& mac) {
    Json::Value world = mac.world();
    Json::Value cache = Helper::fromJsonString(R"({"identifier": "disk3s7", "name": "Korvi Cache", "roles": [],)"
                                               R"( "mount_point": "", "consumed": 4096, "mount_options": ["apfs"]})");
    cache["uuid"] = kCacheVolume;
    world["containers"][0]["volumes"].append(cache);
    mac.setWorld(world);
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

  tolvkit::testing::MacosStandin mac_;
  korvi::testing::WorldDeviceInfo device_;
  tolvkit::testing::TempDir repository_;
  int64_t snapshotId_ = 0;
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
    userOf("us", c.accountType);
    const Json::Value answer = ask(R"({"action": "create_device", "account_type": ")" + c.accountType +
                                   R"(", "subscription_id": "sub-1", "zid": "us"})");
    EXPECT_EQ(text(answer), canonical(R"({"account_type": ")" + c.accountType + R"("})"));
    EXPECT_EQ(askedPaths(), c.asked);
    for (const Json::Value& record : cloud().log()) EXPECT_EQ(record["signature"].asString(), "valid");

    const Json::Value body = Helper::fromJsonString(cloud().requests(kDevicePath).at(0)["body"].asString());
    EXPECT_EQ(body["device_uuid"].asString(), "DEVICE-UUID-1");
    EXPECT_EQ(body["platform_type"].asInt(), 2);
    EXPECT_EQ(body["os_version"].asString(), "14.2-x64-arm");
    EXPECT_EQ(body["backup_type"].asInt(), 1);
    EXPECT_EQ(body["version_number"].asString(), "3.5.0-0685");

    // The service numbered the device; that number is the connection's and the fingerprint's.
    ConnectionInfo stored;
    Korvi::Http::ProxyInfo proxy;
    ASSERT_EQ(SystemDB::getConnection(stored, proxy), 0);
    EXPECT_EQ(stored.device_id, held().device_id);
    EXPECT_GE(stored.device_id, 1001u);
    EXPECT_EQ(stored.token.rfind("agent-", 0), 0u);
    EXPECT_EQ(stored.main_account_id, "77");
    EXPECT_EQ(stored.email, c.email);
    EXPECT_EQ(setting("connection"), R"({"device_id":)" + std::to_string(stored.device_id) +
                                         R"(,"login_user":"ana","subscription_id":"sub-1","zid":"us"})");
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

// What the device reports of itself: the platform from the OS distribution, the address of the
// interfaces; a zone the service does not have is kept as sent while the URLs fall back to "us".
TEST_F(CreateDeviceTest, TheDeviceReportsItsPlatformAndAddressAndAnUnknownZoneIsServedByUs) {
  struct Case {
    std::string distro;
    std::string zid;
    int platformType;
  };
  for (const Case& c : {Case{"Linux", "mars", 0}, Case{"Mac OS X", "", 2}, Case{"Windows", "us", 1}}) {
    SCOPED_TRACE(c.distro);
    cloud().clearLog();
    Cache::KVService::getInstance().set("connection", "");
    setSystem("13.1", "X86_64", c.distro);
    korvi::testing::WorldDeviceInfo device;
    ASSERT_EQ(device.initialize(), 0);
    korvi::testing::LogCapture log;
    ASSERT_EQ(
        ask(R"({"action": "create_device", "account_type": "korvi", "zid": ")" + c.zid + R"("})").isMember("error"),
        false);
    const Json::Value body = Helper::fromJsonString(cloud().requests(kDevicePath).at(0)["body"].asString());
    EXPECT_EQ(body["platform_type"].asInt(), c.platformType);
    EXPECT_EQ(log.contains("os distro '" + c.distro + "', no platform match"), c.platformType == 0);
    EXPECT_EQ(setting("zid"), c.zid);
    EXPECT_EQ(Korvi::APIService::getInstance()->getZone(), "us");
    Device row;
    ASSERT_EQ(SystemDB::getDeviceInfo(row), 0);
    EXPECT_EQ(row.ip_address, AgentInfoRunner::chooseIp(network::getIps()).value_or(""));
    EXPECT_EQ(row.os_version, "13.1-x64-intel");
    ConnectionManager::getInstance()->clearConnectionInfo();
    AsyncEventList::getInstance().clearAllEvents();
  }
}

TEST_F(CreateDeviceTest, EncryptionKeyProblemsAnswerTheirCodes) {
  const std::string base = Korvi::APIService::getInstance()->getBaseUrl();
  struct Case {
    const char* name;
    std::string account;  // members of the account's state
    std::string rule;     // a fault of the service ("" for none)
    int code;
    bool baseUrl;
    size_t publicKeyRequests;
    std::string logged = "";
  };
  const Case cases[] = {
      {"key not set up", R"({"is_registered": false, "account_status": "new"})", "", 17, true, 0},
      {"no key pair", R"({"key_pair": false})", "", 18, true, 1, "failed to get public key [key pair not found"},
      {"not found", "{}", R"({"path": "/umbrixa/backup/v1/key/publickey", "status": 404, "json": {}})", 18, true, 1},
      {"accounts reply without its members", "{}",
       R"({"path": "/api/v1/accounts", "status": 200, "json": {"is_registered": false}})", 4, false, 0},
      {"dropped", "{}", R"({"path": "/umbrixa/backup/v1/key/publickey", "close": true, "times": -1})", 19, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zones_->reset();
    zones().setAccount("us", c.account);
    if (!c.rule.empty()) cloud().script(Helper::fromJsonString(c.rule));
    korvi::testing::LogCapture log;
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
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    CredentialStoreService::getInstance().set("private_key", zones().signingKey());
    Cache::KVService::getInstance().set("id", "access-token");
  }
  // An account that skipped its key with the service provider goes on to register.
  zones_->reset();
  zones().setAccount("us", R"({"is_registered": false, "account_status": "msp_skipped"})");
  EXPECT_EQ(ask(R"({"action": "create_device", "account_type": "business", "zid": "us"})")["account_type"].asString(),
            "business");
  EXPECT_EQ(askedPaths(), (std::vector<std::string>{kAccountsPath, kPublicKeyPath, kDevicePath}));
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
  userOf("eu", "korvi");

  Json::Value request;
  request["action"] = "create_device";
  request["mass_deploy"] = true;
  request["is_auth_fork"] = true;
  request["subscription_id"] = "ignored";
  request["zid"] = "us";
  request["auth_token"]["value"] = encoded.get();
  Json::Value answer;
  ASSERT_EQ(dispatcher_.handleRequest(request, answer, kRoot), 0) << text(answer);

  // The fork names the device the service just registered and hands over the new public key.
  const std::string forkPath = "/scope/agent-backup/v1/device/" + std::to_string(held().device_id) + "/authfork";
  EXPECT_TRUE(askedPaths("us").empty());
  EXPECT_EQ(askedPaths("eu"), (std::vector<std::string>{"/scope/agent-backup/v1/device", forkPath}));
  const Json::Value fork = cloud("eu").requests(forkPath).at(0);
  EXPECT_EQ(tolvkit::testing::CloudStandin::header(fork, "Host").rfind("backup.eu.korvi.example", 0), 0u);
  const Json::Value forks = zones().account("eu")["forks"];
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_NE(forks[0]["public_key"].asString().find("PUBLIC KEY"), std::string::npos);
  EXPECT_EQ(setting("id"), forks[0]["token"].asString());
  EXPECT_EQ(setting("subscription_id"), "sub-9");
  EXPECT_EQ(setting("zid"), "eu");
  EXPECT_EQ(setting("mass_deploy"), "1");
  EXPECT_EQ(setting("auth_fork"), "1");
  EXPECT_NE(credential("private_key"), tokenKey);
  EXPECT_NE(credential("private_key").find("PRIVATE KEY"), std::string::npos);

  // A fork answered without a token fails the registration.
  ConnectionManager::getInstance()->clearConnectionInfo();
  Cache::KVService::getInstance().set("connection", "");
  cloud("eu").script(Helper::fromJsonString(
      R"({"path_regex": "^/scope/agent-backup/v1/device/[0-9]+/authfork$", "status": 200, "json": {"data": {}}})"));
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

  // Without auth fork the request's key is kept exactly (it signs nothing the service accepts here,
  // so the key check is answered by a rule).
  reply(kPublicKeyPath, "{}");
  ASSERT_EQ(ask(R"({"action": "create_device", "mass_deploy": true, "account_type": "korvi", "zid": "us",)"
                R"( "id": {"value": "tok-1"}, "private_key": "-----BEGIN RSA PRIVATE KEY-----\nK\n"})")
                .isMember("error"),
            false);
  EXPECT_EQ(setting("id"), "tok-1");
  EXPECT_EQ(credential("private_key"), "-----BEGIN RSA PRIVATE KEY-----\nK\n");

  // The auth token's subscription, zone and type win even when it has none: the request's "eu" and
  // subscription are dropped, and the zone falls back to "us".
  ConnectionManager::getInstance()->clearConnectionInfo();
  Cache::KVService::getInstance().set("connection", "");
  cloud().clearLog();
  const std::string partial = R"({"PRIVATE_KEY": "k", "ACCESS_TOKEN": "access-2"})";
  std::unique_ptr<char[]> encoded(AgentBackup::Utility::Crypto::SzBase64EncBuffer(
      reinterpret_cast<const unsigned char*>(partial.data()), static_cast<int>(partial.size())));
  Json::Value request = Helper::fromJsonString(R"({"action": "create_device", "mass_deploy": true,)"
                                               R"( "is_auth_fork": true, "subscription_id": "s-1", "zid": "eu"})");
  request["auth_token"]["value"] = encoded.get();
  Json::Value answer;
  ASSERT_EQ(dispatcher_.handleRequest(request, answer, kRoot), 0) << text(answer);
  EXPECT_EQ(setting("subscription_id"), "");
  EXPECT_EQ(setting("zid"), "");
  EXPECT_EQ(askedPaths().at(0), "/scope/agent-backup/v1/device");
  EXPECT_TRUE(askedPaths("eu").empty());
}

TEST_F(CreateDeviceTest, AnotherAccountRemovesTheLocalBackupDataAndTheSameOneNothing) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  tolvkit::testing::MacosStandin mac;
  std::filesystem::create_directories(mac.root() + "/System/Volumes/Data");
  addCacheVolume(mac);
  auto hasSnapshot = [&mac] {
    const Json::Value world = mac.world();
    for (const Json::Value& container : world["containers"]) {
      for (const Json::Value& volume : container["volumes"]) {
        for (const Json::Value& snapshot : volume["snapshots"]) {
          if (snapshot["name"].asString() == kSnapshot) return true;
        }
      }
    }
    return false;
  };
  Cache::KVService& settings = Cache::KVService::getInstance();
  ASSERT_EQ(settings.set("zid", "us"), 0);
  ASSERT_EQ(settings.set("subscription_id", "sub-1"), 0);
  const std::string fingerprint = R"({"device_id":1001,"login_user":"ana","subscription_id":"sub-1","zid":"us"})";
  // What a backup of the last account left: its snapshot (recorded and on the data volume), the
  // repository, the cache volume with its settings and its cache-file rows.
  auto seedBackupData = [&] {
    if (!hasSnapshot()) mac.addSnapshot("disk3s5", kSnapshot, "22222222-2222-4222-8222-222222222222");
    std::filesystem::create_directories(repository_.path() + "/dedup/data");
    tolvkit::testing::writeFile(repository_.path() + "/dedup/data/b0", "bucket");
    ASSERT_EQ(SystemDB::addSnapshot(recordedSnapshot(), snapshotId_), 0);
    MacCacheInfo cached;
    cached.snapshot_id = static_cast<uint64_t>(snapshotId_);
    cached.folder = "/Users";
    cached.file_path = "/Users/ana/cache";
    ASSERT_EQ(SystemDB::addMacCacheFile({cached}), 0);
    ASSERT_EQ(settings.set("cache_volume_uuid", kCacheVolume), 0);
    ASSERT_EQ(settings.set("cache_volume_id", "disk3s7"), 0);
    ASSERT_EQ(settings.set("connection", fingerprint), 0);
    mac.clearCalls();
  };

  seedBackupData();
  ConnectionInfo same;
  same.device_id = 1001;
  same.login_user = "ana";
  ServiceCreateDeviceHandler handler;
  EXPECT_EQ(handler.clearSnapshot(same), 0);
  EXPECT_TRUE(mac.calls().empty());
  EXPECT_TRUE(hasSnapshot());
  EXPECT_TRUE(std::filesystem::exists(repository_.path() + "/dedup/data/b0"));
  EXPECT_EQ(setting("cache_volume_id"), "disk3s7");
  EXPECT_EQ(setting("connection"), fingerprint);

  struct Case {
    uint64_t deviceId;
    std::string loginUser;
    bool volumeDeleteFails;
  };
  for (const Case& c : {Case{1002, "ana", false}, Case{1001, "bo", true}}) {
    SCOPED_TRACE(c.loginUser + std::to_string(c.deviceId));
    seedBackupData();
    if (c.volumeDeleteFails) mac.addFault("diskutil", {"apfs", "deleteVolume"}, 1, "", "Error: -69888\n");
    ConnectionInfo other;
    other.device_id = c.deviceId;
    other.login_user = c.loginUser;
    korvi::testing::LogCapture log;
    EXPECT_EQ(handler.clearSnapshot(other), 0);
    std::vector<SnapshotInfo> left;
    ASSERT_EQ(SystemDB::getSnapshotList("", left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(hasSnapshot());
    EXPECT_FALSE(std::filesystem::exists(repository_.path() + "/dedup"));
    bool deleted = false;
    for (const auto& call : mac.calls()) {
      deleted |= call.argv == std::vector<std::string>{"diskutil", "apfs", "deleteVolume", kCacheVolume};
    }
    EXPECT_TRUE(deleted);
    EXPECT_EQ(log.contains(std::string("Fail to delete cache volume with uuid ") + kCacheVolume), c.volumeDeleteFails)
        << log.text();
    std::vector<MacCacheInfo> cached;
    ASSERT_EQ(SystemDB::getMacCacheFile(0, "", "", cached), 0);
    EXPECT_TRUE(cached.empty());
    EXPECT_EQ(setting("cache_volume_id"), "");
    EXPECT_EQ(setting("cache_volume_uuid"), "");
    EXPECT_EQ(setting("connection"), R"({"device_id":)" + std::to_string(c.deviceId) + R"(,"login_user":")" +
                                         c.loginUser + R"(","subscription_id":"sub-1","zid":"us"})");
  }
}

// A repository that cannot be removed is moved aside to the first free ".old_<n>" name; one that can
// be neither removed nor moved fails the clean-up.
TEST_F(CreateDeviceTest, ARepositoryThatCannotBeRemovedIsMovedAsideOrFailsTheCleanUp) {
  tolvkit::testing::MacosStandin mac;
  addCacheVolume(mac);
  Cache::KVService& settings = Cache::KVService::getInstance();
  ASSERT_EQ(settings.set("zid", "us"), 0);
  ASSERT_EQ(settings.set("cache_volume_uuid", kCacheVolume), 0);
  ConnectionInfo other;
  other.device_id = 1002;
  const std::string repository = repository_.path() + "/dedup";
  std::filesystem::create_directories(repository + "/data");
  tolvkit::testing::writeFile(repository + "/data/b0", "bucket");
  ServiceCreateDeviceHandler handler;
  {
    Pinned bucket(repository + "/data/b0");
    if (!bucket.held()) TOLVKIT_SKIP_FOR("immutable-flag", "this file system cannot pin a file");
    ASSERT_EQ(settings.set("connection", R"({"device_id":1001})"), 0);
    EXPECT_EQ(handler.clearSnapshot(other), 0);
    EXPECT_FALSE(std::filesystem::exists(repository));
    EXPECT_EQ(tolvkit::testing::readFile(repository + ".old_0/data/b0"), "bucket");
    std::filesystem::rename(repository + ".old_0", repository);  // where the pin is released
  }
  {
    Pinned whole(repository);
    ASSERT_TRUE(whole.held());
    ASSERT_EQ(settings.set("connection", R"({"device_id":1001})"), 0);
    EXPECT_EQ(handler.clearSnapshot(other), -1);
    EXPECT_TRUE(std::filesystem::exists(repository));
    EXPECT_FALSE(std::filesystem::exists(repository + ".old_0"));
    EXPECT_EQ(setting("connection"), R"({"device_id":1001})");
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
  CredentialStoreService::getInstance().set("private_key", zones().signingKey());
  reply(kDevicePath, R"({"data": {"device_id": "not a number", "account_type": "korvi"}})");
  EXPECT_EQ(ask(R"({"action": "create_device", "account_type": "korvi", "zid": "us"})", -1)["error"]["code"].asInt(),
            4);
  expectForgotten();
}

}  // namespace

#include <korvi-daemon/service_handlers/site_policy_handlers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include "../test_support/fixed_device_info.h"
#include "zone_clouds.h"

namespace {

constexpr const char* kSitePath = "/billing/v2/user/site-info";
constexpr const char* kPreviewPath = "/agent-backup/v1/backup-policy/preview";

class SitePolicyTest : public korvi::testing::ZoneCloudTest {
 protected:
  void SetUp() override {
    ZoneCloudTest::SetUp();
    CredentialStoreService::getInstance().set("private_key", "signing-key");
    Cache::KVService::getInstance().set("id", "access-token");
    dispatcher_.addHandler("get_site_info", new ServiceGetSiteInfoHandler);
    dispatcher_.addHandler("get_backup_policy", new ServiceGetBackupPolicyHandler);
  }
  void TearDown() override {
    BackupDataManager::getInstance().clearBackupPolicy();
    ZoneCloudTest::TearDown();
  }

  static void reply(const std::string& zone, const std::string& path, int status, const std::string& body,
                    int times = 1) {
    zones()[zone].script(tolvkit::testing::CloudStandin::replyRule(path, status, body, times));
  }
  // Every zone answers the site lookup with `body` unless scripted otherwise before.
  static void sitesAnswer(const std::string& body) {
    for (const std::string& zone : korvi::testing::ZoneClouds::kZones) reply(zone, kSitePath, 200, body);
  }

  static std::string heldPolicyName() {
    BackupPolicy policy;
    BackupDataManager::getInstance().getBackupPolicy(policy);
    return policy.policy_name;
  }

  korvi::testing::FixedDeviceInfo device_{"14.2-x64-arm", true};
};

TEST_F(SitePolicyTest, OnlyTheZoneThatAnswersBothGivesAnEntryAndTheZoneIsPutBack) {
  reply("eu", kSitePath, 200, R"({"site": "eu-1"})");
  reply("eu", kPreviewPath, 200, R"({"data": {"policy_name": "default"}})");
  sitesAnswer("{}");
  const Json::Value answer = ask(R"({"action": "get_site_info"})");
  EXPECT_EQ(text(answer), canonical(R"({"data": [{"billing": {"site": "eu-1"}, "backup_policy": {"policy_name":)"
                                    R"( "default"}, "web_console_url": "https://backup.eu.korvi.example/on-premises/policy"}]})"));
  EXPECT_EQ(Korvi::APIService::getInstance()->getZone(), "us");
  EXPECT_EQ(setting("native_login"), "1");
  const Json::Value preview = zones()["eu"].requests(kPreviewPath).at(0);
  EXPECT_EQ(text(preview["query_params"]["platform_type"]), canonical(R"(["2"])"));
}

TEST_F(SitePolicyTest, ANoDefaultPolicyZoneLeavesItsBaseUrlBesideASuccess) {
  reply("us", kSitePath, 200, R"({"site": "us-1"})");
  zones()["us"].script(Helper::fromJsonString(
      R"({"path": "/agent-backup/v1/backup-policy/preview", "status": 400,)"
      R"( "json": {"service": "bkp-srv", "error_code": 28676, "error_desc": "no default policy"}})"));
  reply("tw", kSitePath, 200, R"({"site": "tw-1"})");
  reply("tw", kPreviewPath, 200, R"({"data": {}})");
  sitesAnswer("[]");
  const Json::Value answer = ask(R"({"action": "get_site_info"})");
  ASSERT_EQ(answer["data"].size(), 1u);
  EXPECT_EQ(answer["data"][0]["billing"]["site"].asString(), "tw-1");
  EXPECT_EQ(answer["error"]["base_url"].asString(), "https://backup.us.korvi.example");
  EXPECT_FALSE(answer["error"].isMember("code"));
}

TEST_F(SitePolicyTest, WithoutAnEntryTheWorstOutcomeChoosesTheCodeAndTheSignInIsForgotten) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Json::Value>> rules;  // zone, rule
    int code;
  };
  auto rule = [](const std::string& json) { return Helper::fromJsonString(json); };
  const Json::Value site = rule(R"({"path": "/billing/v2/user/site-info", "status": 200, "json": {"site": 1}})");
  const Json::Value empty = rule(R"({"path": "/billing/v2/user/site-info", "status": 200, "json": {}})");
  const Json::Value dropped = rule(R"({"path_prefix": "/", "close": true, "times": -1})");
  const Case cases[] = {
      {"every zone empty", {{"us", empty}, {"eu", empty}, {"tw", empty}}, 4},
      {"no network", {{"us", dropped}, {"eu", dropped}, {"tw", dropped}}, 19},
      {"role invalid beats a connection error",
       {{"us", site},
        {"us", rule(R"({"path": "/agent-backup/v1/backup-policy/preview", "status": 500,)"
                    R"( "json": {"service": "bkp-billing", "error_code": 6001, "error_desc": "role"}})")},
        {"eu", site},
        {"eu", rule(R"({"path": "/agent-backup/v1/backup-policy/preview", "close": true, "times": -1})")},
        {"tw", empty}},
       25},
      {"a preview without data",
       {{"us", site}, {"us", rule(R"({"path": "/agent-backup/v1/backup-policy/preview", "status": 200, "json": {}})")},
        {"eu", dropped}, {"tw", dropped}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zones_->reset();
    CredentialStoreService::getInstance().set("private_key", "signing-key");
    Cache::KVService::getInstance().set("id", "access-token");
    for (const auto& [zone, r] : c.rules) zones()[zone].script(r);
    const Json::Value answer = ask(R"({"action": "get_site_info"})", -1);
    EXPECT_EQ(answer["error"]["code"].asInt(), c.code) << text(answer);
    EXPECT_TRUE(answer["data"].empty());
    EXPECT_EQ(credential("private_key"), "");
    EXPECT_EQ(setting("id"), "");
    EXPECT_EQ(setting("native_login"), "0");
    EXPECT_EQ(Korvi::APIService::getInstance()->getZone(), "us");
  }

  // A connected device keeps the credentials its connection runs on.
  zones_->reset();
  ConnectionInfo held;
  held.device_id = 5;
  connect(held);
  CredentialStoreService::getInstance().set("private_key", "signing-key");
  Cache::KVService::getInstance().set("id", "access-token");
  sitesAnswer("{}");
  EXPECT_EQ(ask(R"({"action": "get_site_info"})", -1)["error"]["code"].asInt(), 4);
  EXPECT_EQ(credential("private_key"), "signing-key");
  EXPECT_EQ(setting("id"), "access-token");
}

TEST_F(SitePolicyTest, TheFirstListedPolicyBecomesTheDaemonsAndTheLinkNamesTheDevice) {
  ConnectionInfo held;
  held.device_id = 42;
  held.token = "agent";
  connect(held);
  reply("us", "/agent-backup/v1/device/42/backup-policy", 200,
        R"({"data": {"backup_policys": [{"policy_id": 7, "policy_name": "first"}, {"policy_id": 8, "policy_name": "second"}]}})");
  const Json::Value answer = ask(R"({"action": "get_backup_policy"})");
  EXPECT_EQ(answer["data"]["web_console_link"].asString(), "https://backup.us.korvi.example/on-premises/endpoint/42");
  EXPECT_EQ(heldPolicyName(), "first");

  reply("us", "/agent-backup/v1/device/42/backup-policy", 200, R"({"data": {"backup_policys": []}})");
  EXPECT_EQ(text(ask(R"({"action": "get_backup_policy"})")),
            canonical(R"({"data": {"backup_policys": [], "web_console_link":)"
                      R"( "https://backup.us.korvi.example/on-premises/endpoint/42"}})"));
  EXPECT_EQ(heldPolicyName(), "first");

  ConnectionManager::getInstance()->clearConnectionInfo();
  reply("us", "/agent-backup/v1/device/0/backup-policy", 200, R"({"data": {}})");
  EXPECT_EQ(ask(R"({"action": "get_backup_policy"})")["data"]["web_console_link"].asString(),
            "https://backup.us.korvi.example/on-premises/endpoint/0");

  zones()["us"].script(Helper::fromJsonString(R"({"path_prefix": "/agent-backup", "close": true, "times": -1})"));
  EXPECT_EQ(text(ask(R"({"action": "get_backup_policy"})", -1)), canonical(R"({"error": {"code": 19}})"));
}

}  // namespace

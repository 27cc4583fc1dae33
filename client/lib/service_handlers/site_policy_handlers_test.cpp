#include <korvi-daemon/service_handlers/site_policy_handlers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <korvi-daemon/testing/fixed_device_info.h>
#include "zone_clouds.h"

namespace {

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

  // Every zone's account with `members`.
  static void everyZone(const std::string& members) {
    for (const std::string& zone : korvi::testing::ZoneClouds::kZones) zones().setAccount(zone, members);
  }

  static std::string heldPolicyName() {
    BackupPolicy policy;
    BackupDataManager::getInstance().getBackupPolicy(policy);
    return policy.policy_name;
  }

  korvi::testing::FixedDeviceInfo device_{"14.2-x64-arm", true};
};

TEST_F(SitePolicyTest, OnlyTheZoneThatAnswersBothGivesAnEntryAndTheZoneIsPutBack) {
  everyZone(R"({"site": {}})");
  zones().setAccount("eu", R"({"site": {"site": "eu-1"}, "default_policy": {"policy_name": "default"}})");
  const Json::Value answer = ask(R"({"action": "get_site_info"})");
  EXPECT_EQ(text(answer),
            canonical(R"({"data": [{"billing": {"site": "eu-1"}, "backup_policy": {"policy_name":)"
                      R"( "default"}, "web_console_url": "https://backup.eu.korvi.example/on-premises/policy"}]})"));
  EXPECT_EQ(Korvi::APIService::getInstance()->getZone(), "us");
  EXPECT_EQ(setting("native_login"), "1");
  const Json::Value preview = zones()["eu"].requests(kPreviewPath).at(0);
  EXPECT_EQ(text(preview["query_params"]["platform_type"]), canonical(R"(["2"])"));
  EXPECT_EQ(text(preview["query_params"]["os_version"]), canonical(R"(["14.2-x64-arm"])"));
  EXPECT_TRUE(zones()["us"].requests(kPreviewPath).empty());  // no site, no preview
}

TEST_F(SitePolicyTest, ANoDefaultPolicyZoneLeavesItsBaseUrlBesideASuccess) {
  zones().setAccount("us", R"({"site": {"site": "us-1"}, "default_policy": null})");
  zones().setAccount("eu", R"({"site": []})");
  zones().setAccount("tw", R"({"site": {"site": "tw-1"}, "default_policy": {}})");
  const Json::Value answer = ask(R"({"action": "get_site_info"})");
  ASSERT_EQ(answer["data"].size(), 1u);
  EXPECT_EQ(answer["data"][0]["billing"]["site"].asString(), "tw-1");
  EXPECT_EQ(answer["error"]["base_url"].asString(), "https://backup.us.korvi.example");
  EXPECT_FALSE(answer["error"].isMember("code"));
}

TEST_F(SitePolicyTest, WithoutAnEntryTheWorstOutcomeChoosesTheCodeAndTheSignInIsForgotten) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> accounts;  // zone, account members
    std::vector<std::pair<std::string, std::string>> faults;    // zone, rule
    int code;
  };
  const std::string dropped = R"({"path_prefix": "/", "close": true, "times": -1})";
  const std::string site = R"({"site": {"site": 1}})";
  const std::string noSite = R"({"site": {}})";
  const Case cases[] = {
      {"every zone empty", {{"us", noSite}, {"eu", noSite}, {"tw", noSite}}, {}, 4},
      {"no network", {}, {{"us", dropped}, {"eu", dropped}, {"tw", dropped}}, 19},
      {"role invalid beats a connection error",
       {{"us", R"({"site": {"site": 1}, "role_valid": false})"}, {"eu", site}, {"tw", noSite}},
       {{"eu", R"({"path": "/agent-backup/v1/backup-policy/preview", "close": true, "times": -1})"}},
       25},
      {"a preview without data",
       {{"us", site}},
       {{"us", R"({"path": "/agent-backup/v1/backup-policy/preview", "status": 200, "json": {}})"},
        {"eu", dropped},
        {"tw", dropped}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zones_->reset();
    CredentialStoreService::getInstance().set("private_key", "signing-key");
    Cache::KVService::getInstance().set("id", "access-token");
    for (const auto& [zone, members] : c.accounts) zones().setAccount(zone, members);
    for (const auto& [zone, rule] : c.faults) zones()[zone].script(Helper::fromJsonString(rule));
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
  everyZone(noSite);
  EXPECT_EQ(ask(R"({"action": "get_site_info"})", -1)["error"]["code"].asInt(), 4);
  EXPECT_EQ(credential("private_key"), "signing-key");
  EXPECT_EQ(setting("id"), "access-token");
}

TEST_F(SitePolicyTest, TheFirstListedPolicyBecomesTheDaemonsAndTheLinkNamesTheDevice) {
  ConnectionInfo held;
  held.device_id = 42;
  held.token = "agent";
  connect(held);
  zones().setAccount("us", R"({"policies": [{"policy_id": 7, "policy_name": "first"},)"
                           R"( {"policy_id": 8, "policy_name": "second"}]})");
  const Json::Value answer = ask(R"({"action": "get_backup_policy"})");
  EXPECT_EQ(answer["data"]["web_console_link"].asString(), "https://backup.us.korvi.example/on-premises/endpoint/42");
  EXPECT_EQ(answer["data"]["backup_policys"].size(), 2u);
  EXPECT_EQ(heldPolicyName(), "first");
  EXPECT_EQ(zones()["us"].requests("/agent-backup/v1/device/42/backup-policy").size(), 1u);

  zones().setAccount("us", R"({"policies": []})");
  EXPECT_EQ(text(ask(R"({"action": "get_backup_policy"})")),
            canonical(R"({"data": {"backup_policys": [], "web_console_link":)"
                      R"( "https://backup.us.korvi.example/on-premises/endpoint/42"}})"));
  EXPECT_EQ(heldPolicyName(), "first");

  ConnectionManager::getInstance()->clearConnectionInfo();
  EXPECT_EQ(ask(R"({"action": "get_backup_policy"})")["data"]["web_console_link"].asString(),
            "https://backup.us.korvi.example/on-premises/endpoint/0");
  EXPECT_EQ(zones()["us"].requests("/agent-backup/v1/device/0/backup-policy").size(), 1u);

  zones()["us"].script(Helper::fromJsonString(R"({"path_prefix": "/agent-backup", "close": true, "times": -1})"));
  EXPECT_EQ(text(ask(R"({"action": "get_backup_policy"})", -1)), canonical(R"({"error": {"code": 19}})"));
}

}  // namespace

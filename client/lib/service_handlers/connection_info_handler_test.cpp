#include <korvi-daemon/service_handlers/connection_info_handler.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/scoped_env.h>

#include "handler_fixture.h"

namespace {

ConnectionInfo registeredDevice(const std::string& accountType, const std::string& email) {
  ConnectionInfo info;
  info.device_id = 8589934597;
  info.username = "Ann";
  info.account_type = accountType;
  info.email = email;
  info.backup_role = 1;
  return info;
}

using ConnectionInfoHandlerTest = korvi::testing::HandlerTest;

TEST_F(ConnectionInfoHandlerTest, BeforeRegistration) {
  EXPECT_TRUE(ask(R"({"action":"get_connection_info"})").isNull());
  for (const char* request :
       {R"({"action":"get_portal_link"})", R"({"action":"get_portal_link","subaction":"help"})"}) {
    EXPECT_EQ(text(ask(request, -1)), canonical(R"({"error":{"code":-1,"reason":"failed to get connection info"}})"))
        << request;
  }
}

TEST_F(ConnectionInfoHandlerTest, ConnectionAndTheConnectionSlotsStatus) {
  connect(registeredDevice("korvi", "ann@acme.korvi.us"));
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_CONNECTION, SERVICE_STATUS_CONNECT_FAILED,
                                                  Helper::fromJsonString(R"({"error":{"code":15}})"));
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, Json::Value());
  const std::string expected = R"({"connection":{"username":"Ann","address":"Tolvern Korvi Server",)"
                               R"("email":"ann@acme.korvi.us","account_type":"korvi","backup_role":1,)"
                               R"("is_auth_fork":"AUTH_FORK"},"status":4099})";
  const auto withAuthFork = [&](const std::string& value) {
    std::string filled = expected;
    return canonical(filled.replace(filled.find("AUTH_FORK"), 9, value));
  };
  // Never stored reads as "0"; stored values pass as text.
  EXPECT_EQ(text(ask(R"({"action":"get_connection_info"})")), withAuthFork("0"));
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_AUTH_FORK, "1"), 0);
  EXPECT_EQ(text(ask(R"({"action":"get_connection_info"})")), withAuthFork("1"));
}

TEST_F(ConnectionInfoHandlerTest, PortalAddresses) {
  const std::string base = Korvi::APIService::getInstance()->getBaseUrl();
  ASSERT_EQ(base, "https://backup.us.korvi.example");
  const std::string tenantHost = "https://acme.backup.us.korvi-portal.example";
  struct Case {
    const char* accountType;
    const char* email;
    int backupType;  // 0: no policy held
    const char* request;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"korvi", "ann@acme.korvi.us", 1, R"({"action":"get_portal_link"})", base + "/on-premises/endpoint/8589934597"},
      {"korvi", "ann@acme.korvi.us", 2, R"({"action":"get_portal_link","subaction":"web_console"})",
       base + "/on-premises/server/8589934597"},
      {"korvi", "ann@acme.korvi.us", 0, R"({"action":"get_portal_link","subaction":"web_console"})",
       base + "/on-premises/endpoint"},
      {"korvi", "ann@acme.korvi.us", 3, R"({"action":"get_portal_link","subaction":"web_console"})",
       base + "/on-premises/endpoint"},
      {"korvi", "ann@acme.korvi.us", 0, R"({"action":"get_portal_link","subaction":"restore_portal"})",
       tenantHost + "/portal/devices/8589934597"},
      {"tolv", "ann@acme.korvi.us", 0, R"({"action":"get_portal_link","subaction":"restore_portal"})",
       base + "/portal/devices/8589934597"},
      {"korvi", "ann@example.com", 0, R"({"action":"get_portal_link","subaction":"restore_portal"})",
       base + "/portal/devices/8589934597"},
      {"korvi", "ann@acme.korvi.us", 0, R"({"action":"get_portal_link","subaction":"subscription"})",
       base + "/subscription"},
      {"korvi", "ann@acme.korvi.us", 0, R"({"action":"get_portal_link","subaction":"settings"})", ""},
  };
  for (const Case& c : cases) {
    connect(registeredDevice(c.accountType, c.email));
    BackupDataManager::getInstance().clearBackupPolicy();
    if (c.backupType != 0) {
      BackupPolicy policy;
      policy.policy_id = 11;
      policy.backup_type = c.backupType;
      BackupDataManager::getInstance().updateBackupPolicy(policy);
    }
    EXPECT_EQ(ask(c.request), Helper::fromJsonString("{\"url\":\"" + c.url + "\"}")) << c.request << " " << c.email;
  }
}

TEST_F(ConnectionInfoHandlerTest, OnlyATenantThatIsOneHostLabelNamesAHost) {
  const std::string base = Korvi::APIService::getInstance()->getBaseUrl();
  struct Case {
    std::string email;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"ann@acme-2.korvi.eu", "https://acme-2.backup.us.korvi-portal.example/portal/devices/8589934597"},
      {"ann@evil.example/x?.korvi.us", base + "/portal/devices/8589934597"},
      {"ann@evil.example#.korvi.us", base + "/portal/devices/8589934597"},
      {"ann@a.b.korvi.us", base + "/portal/devices/8589934597"},
      {"ann@.korvi.us", base + "/portal/devices/8589934597"},
      {"ann@-acme.korvi.us", base + "/portal/devices/8589934597"},
      {"ann@" + std::string(64, 'a') + ".korvi.us", base + "/portal/devices/8589934597"},
  };
  for (const Case& c : cases) {
    connect(registeredDevice("korvi", c.email));
    EXPECT_EQ(ask(R"({"action":"get_portal_link","subaction":"restore_portal"})")["url"], c.url) << c.email;
  }
}

TEST_F(ConnectionInfoHandlerTest, TenantOfAnEmail) {
  struct Case {
    const char* email;
    bool found;
    const char* tenant;
  };
  const std::vector<Case> cases = {
      {"ann@acme.korvi.us", true, "acme"}, {"ann@acme.korvi.korvi.us", true, "acme"},
      {"ann.korvi@acme", true, "acme"},    {"ann@acme", false, ""},
      {"ann.korvi.us", false, ""},         {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string tenant = "stale";
    EXPECT_EQ(ServiceGetPortalLinkHandler::getTenantFromEmail(c.email, tenant), c.found) << c.email;
    EXPECT_EQ(tenant, c.tenant) << c.email;
  }
}

TEST_F(ConnectionInfoHandlerTest, TheHelpAddressIsASetting) {
  const tolvkit::testing::ScopedEnv space("KORVI_WORKING_SPACE", dir_.path());
  connect(registeredDevice("korvi", "ann@acme.korvi.us"));
  EXPECT_EQ(ask(R"({"action":"get_portal_link","subaction":"help"})")["url"],
            "https://help.korvi.example/korvi-backup/mac");
  std::ofstream(dir_.file("config.txt")) << "help_url = https://docs.example.org/agent\n";
  EXPECT_EQ(ask(R"({"action":"get_portal_link","subaction":"help"})")["url"], "https://docs.example.org/agent");
}

}  // namespace

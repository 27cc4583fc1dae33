#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <korvi-daemon/event_handlers/service_check_handlers.h>
#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>

#include <korvi-daemon/testing/log_capture.h>
#include "agent_api_fixture.h"

namespace {

using tolvkit::testing::CloudStandin;

constexpr char kRolePath[] = "/agent-backup/v1/user/korvi-user/role";

class UserRoleTest : public korvi::testing::AgentApiTest {
 protected:
  // Held and stored: the same connection with role 1, but the stored row says `storedRole` so
  // that a write shows.
  void connect(const std::string& accountType, int32_t storedRole = 1) {
    held_.device_id = kDevice;
    held_.main_account_id = "acct-1";
    held_.account_type = accountType;
    held_.backup_role = 1;
    ConnectionManager::getInstance()->setConnectionInfo(held_, Korvi::Http::ProxyInfo());
    ConnectionInfo stored = held_;
    stored.backup_role = storedRole;
    ASSERT_EQ(SystemDB::addConnection(stored, Korvi::Http::ProxyInfo()), 0);
  }
  static int32_t heldRole() {
    ConnectionInfo info;
    Korvi::Http::ProxyInfo proxy;
    ConnectionManager::getInstance()->getConnectionInfo(info, proxy);
    return info.backup_role;
  }
  static int32_t storedRole() {
    ConnectionInfo info;
    Korvi::Http::ProxyInfo proxy;
    SystemDB::getConnection(info, proxy);
    return info.backup_role;
  }
  static void run() {
    AsyncEvent event;
    GetBillingUserInfoHandler().handle(event);
  }

  ConnectionInfo held_;
};

TEST_F(UserRoleTest, RoleRepliesAsATable) {
  struct Case {
    const char* accountType;
    int status;
    const char* reply;
    size_t queries;
    int32_t held;
    int32_t stored;  // the row starts at 5
  };
  const Case cases[] = {
      {"tolv", 200, R"({"data":{"backup_role":2}})", 0, 1, 5},
      {"sso", 200, R"({"data":{"backup_role":2}})", 1, 2, 2},
      {"sso", 200, R"({"data":{"backup_role":1}})", 1, 1, 5},  // equal: nothing written
      {"sso", 200, R"({"other":1})", 1, 1, 5},
      {"sso", 200, R"({"data":{}})", 1, 1, 5},
      {"sso", 400, R"({})", 1, 1, 5},  // failed: the event still ends normally
  };
  for (const Case& c : cases) {
    SystemDB::removeConnection();
    cloud_->clearLog();
    cloud_->clearScript();
    connect(c.accountType, 5);
    cloud_->script(CloudStandin::replyRule(kRolePath, c.status, c.reply));
    korvi::testing::LogCapture log;
    run();
    EXPECT_EQ(cloud_->requests(kRolePath).size(), c.queries) << c.reply;
    EXPECT_EQ(heldRole(), c.held) << c.reply;
    EXPECT_EQ(storedRole(), c.stored) << c.reply;
    EXPECT_TRUE(log.contains("GetBillingUserInfoHandler finished")) << c.reply;
    if (c.status != 200) {
      EXPECT_TRUE(log.contains("[DEBUG]")) << c.reply;
    }
  }
}

TEST_F(UserRoleTest, ASignInDuringTheQueryIsKept) {
  connect("sso");
  Json::Value rule = CloudStandin::replyRule(kRolePath, 200, R"({"data":{"backup_role":3}})");
  rule["hold"] = true;
  const std::string held = cloud_->script(rule);
  std::exception_ptr raised;
  std::thread refresh([&] {
    try {
      run();
    } catch (...) {
      raised = std::current_exception();
    }
  });
  // The query has reached the service (it logs, then holds the reply): the handler read the old record.
  EXPECT_TRUE(awaitRequest(kRolePath));
  ConnectionInfo signedIn = held_;
  signedIn.main_account_id = "acct-2";
  signedIn.username = "new-user";
  signedIn.backup_role = 7;
  ConnectionManager::getInstance()->setConnectionInfo(signedIn, Korvi::Http::ProxyInfo());
  cloud_->release(held);
  refresh.join();
  EXPECT_EQ(raised, nullptr);

  ConnectionInfo now;
  Korvi::Http::ProxyInfo proxy;
  ASSERT_EQ(ConnectionManager::getInstance()->getConnectionInfo(now, proxy), 0);
  EXPECT_EQ(now.main_account_id, "acct-2");
  EXPECT_EQ(now.username, "new-user");
  EXPECT_EQ(now.backup_role, 7);
  EXPECT_EQ(storedRole(), 1);
}

TEST_F(UserRoleTest, HealthCheckRecordsANewerPanic) {
  tolvkit::testing::TempDir root;
  tolvkit::testing::ScopedEnv platform("KORVI_PLATFORM_ROOT", root.path());
  std::filesystem::create_directories(root.path() + "/Library/Logs/DiagnosticReports");
  tolvkit::testing::writeFile(root.path() + "/Library/Logs/DiagnosticReports/Kernel-2026.panic",
                              R"({"timestamp":"2026-11-02 03:04:05.00 +0000"})");
  korvi::testing::LogCapture log;
  AsyncEvent event;
  event.id = 4;
  HealthCheckHandler handler;
  handler.setWorkerId(1);
  handler.handle(event);
  EXPECT_TRUE(log.contains("AsyncWorker (1) (4): HealthCheckHandler"));
  EXPECT_TRUE(log.contains("AsyncWorker: HealthCheckHandler end"));
  std::string recorded;
  EXPECT_EQ(Cache::KVService::getInstance().get(Cache::KVService::KEY_LAST_PANIC_TIMESTAMP, recorded), 0);
  EXPECT_FALSE(recorded.empty());
}

}  // namespace

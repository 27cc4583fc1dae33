#include <korvi-daemon/service_handlers/status_handler.h>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/daemon/request_loop.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include <korvi-daemon/utility/styled_text.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include "handler_fixture.h"

namespace {

using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

class StatusHandlerTest : public korvi::testing::HandlerTest {
 protected:
  void addLogs(int count) {
    for (int i = 1; i <= count; ++i) {
      LogData log;
      log.type = 1100 + i;
      log.time = 1700000000 + i;
      log.event["n"] = i;
      ASSERT_EQ(LogDB::insertLog(log), 0);
    }
  }
};

TEST_F(StatusHandlerTest, AJustStartedDaemonWithoutConnection) {
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_NOT_CONNECTED,
                                                  Json::Value());
  const Json::Value reply = ask(R"({"action":"get_status"})");
  EXPECT_EQ(reply["status"], 4097);
  EXPECT_EQ(text(reply["content"]), canonical(R"({"last_backup_result":{"last_backup_time":0,)"
                                              R"("last_backup_status":0,"backed_up":false},)"
                                              R"("connected":false,"schedule_type":0})"));
  EXPECT_EQ(text(reply["connection"]), canonical(R"({"username":"","address":"Tolvern Korvi Server",)"
                                                 R"("account_type":"","email":"","backup_role":0,)"
                                                 R"("is_auth_fork":"","proxy":{"use_proxy":false,)"
                                                 R"("active_auth":false,"url":"","port":0,)"
                                                 R"("username":"","password":""}})"));
}

TEST_F(StatusHandlerTest, ConnectedDeviceWithResultsScheduleAndBilling) {
  BackupDataManager& state = BackupDataManager::getInstance();
  state.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, Json::Value());
  state.setLastBackupResult({1699990000, 2});
  state.setBackedUp(true);
  state.setDisconnected(false);
  state.setNextBackupTime(1700003600, 28800);
  state.setBillingInfo(Helper::fromJsonString(R"({"plan":"pro","quota":{"total":100}})"));
  ConnectionInfo info;
  info.username = "Ann";
  info.account_type = "korvi";
  info.email = "ann@acme.korvi.us";
  info.backup_role = 2;
  Korvi::Http::ProxyInfo proxy{true, true, "proxy.lan", 3128, "pu", "pp"};
  connect(info, proxy);
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_AUTH_FORK, "1"), 0);

  const Json::Value reply = ask(R"({"action":"get_status"})");
  EXPECT_EQ(reply["status"], 0x2000);
  EXPECT_EQ(text(reply["content"]), canonical(R"({"last_backup_result":{"last_backup_time":1699990000,)"
                                              R"("last_backup_status":2,"backed_up":true},)"
                                              R"("connected":true,"next_backup_time":1700003600,)"
                                              R"("next_backup_time_offset":28800,)"
                                              R"("billing":{"plan":"pro","quota":{"total":100}}})"));
  EXPECT_EQ(text(reply["connection"]), canonical(R"({"username":"Ann","address":"Tolvern Korvi Server",)"
                                                 R"("account_type":"korvi","email":"ann@acme.korvi.us",)"
                                                 R"("backup_role":2,"is_auth_fork":"1","proxy":)"
                                                 R"({"use_proxy":true,"active_auth":true,"url":"proxy.lan",)"
                                                 R"("port":3128,"username":"pu","password":"pp"}})"));

  // Without a next time the held policy's schedule type shows; an empty billing record does not.
  BackupPolicy policy;
  policy.policy_id = 3;
  policy.schedule_setting_type = 2;
  state.updateBackupPolicy(policy);
  state.setNextBackupTime(0, 0);
  state.setBillingInfo(Json::Value(Json::objectValue));
  const Json::Value later = ask(R"({"action":"get_status"})")["content"];
  EXPECT_EQ(later["schedule_type"], 2);
  EXPECT_FALSE(later.isMember("next_backup_time"));
  EXPECT_FALSE(later.isMember("next_backup_time_offset"));
  EXPECT_FALSE(later.isMember("billing"));
}

TEST_F(StatusHandlerTest, ProgressShowsOnlyWhileABackupOrRestoreRuns) {
  struct Case {
    ServiceStatus status;
    bool shown;
  };
  const std::vector<Case> cases = {
      {SERVICE_STATUS_NOT_CONNECTED, false},  {SERVICE_STATUS_IDLE, false},        {SERVICE_STATUS_BACKING_UP, true},
      {SERVICE_STATUS_BACKUP_STARTING, true}, {SERVICE_STATUS_TRANSFERRING, true}, {SERVICE_STATUS_RESTORING, true},
      {SERVICE_STATUS_STOPPED, false},
  };
  BackupDataManager::getInstance().setTransferProgress(42.5);
  for (const Case& c : cases) {
    BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, c.status, Json::Value());
    const Json::Value content = ask(R"({"action":"get_status"})")["content"];
    EXPECT_EQ(content.isMember("transfer"), c.shown) << std::hex << c.status;
    if (c.shown) {
      EXPECT_EQ(content["transfer"]["progress"], 42.5);
    }
  }
}

TEST_F(StatusHandlerTest, AStoppedServiceKeepsItsError) {
  BackupDataManager::getInstance().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_STOPPED,
                                                  Helper::fromJsonString(R"({"error":{"code":9}})"));
  const Json::Value reply = ask(R"({"action":"get_status"})");
  EXPECT_EQ(reply["status"], 0xF000);
  EXPECT_EQ(reply["content"]["error"]["code"], 9);
  EXPECT_TRUE(reply["content"].isMember("last_backup_result"));
  EXPECT_TRUE(reply["content"].isMember("connected"));
}

TEST_F(StatusHandlerTest, LogsNewerThanTheAppHasNewestFirst) {
  addLogs(105);  // the log database keeps the newest 100
  const Json::Value all = ask(R"({"action":"get_status","log_id":0})")["content"]["logs"];
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(text(all[0]), canonical(R"({"id":105,"time":1700000105,"type":1205,"body":{"n":105}})"));
  EXPECT_EQ(all[99]["id"].asUInt64(), 6u);

  EXPECT_EQ(text(ask(R"({"action":"get_status","log_id":103})")["content"]["logs"]),
            canonical(R"([{"id":105,"time":1700000105,"type":1205,"body":{"n":105}},)"
                      R"({"id":104,"time":1700000104,"type":1204,"body":{"n":104}}])"));
  const Json::Value none = ask(R"({"action":"get_status","log_id":105})")["content"];
  ASSERT_TRUE(none.isMember("logs"));
  EXPECT_EQ(text(none["logs"]), "[]");
  EXPECT_FALSE(ask(R"({"action":"get_status"})")["content"].isMember("logs"));
}

// The logs read for one answer are kept for the next; after any write of a row, by this daemon or
// another connection, the answer is byte for byte the one a fresh read gives.
TEST_F(StatusHandlerTest, AnAnswerAfterARowIsWrittenIsTheFreshAnswer) {
  addLogs(3);
  struct Write {
    const char* what;
    std::function<void()> apply;
  };
  const Write writes[] = {
      {"a row added here",
       [] {
         LogData log;
         log.type = 1150;
         log.time = 1700000050;
         log.event["added"] = "here";
         ASSERT_EQ(LogDB::insertLog(log), 0);
       }},
      {"a row added by another connection",
       [this] {
         SqlitePeer(logDbPath_)
             .exec(
                 "INSERT INTO log_table (type, event, time) VALUES (1151, '{\"added\" : \"elsewhere\"}', 1700000051);");
       }},
      {"a row changed by another connection",
       [this, changes = 0]() mutable {
         SqlitePeer(logDbPath_)
             .exec("UPDATE log_table SET event = '{\"n\" : " + std::to_string(20 + ++changes) + "}' WHERE id = 2;");
       }},
      {"the rows cleared", [] { ASSERT_EQ(LogDB::clearLogs(), 0); }},
  };
  for (const Write& write : writes) {
    for (const char* request : {R"({"action":"get_status","log_id":0})", R"({"action":"get_status","log_id":1})"}) {
      SCOPED_TRACE(std::string(write.what) + " " + request);
      const std::string before = Helper::styledText(ask(request));
      EXPECT_EQ(Helper::styledText(ask(request)), before);
      write.apply();
      const std::string kept = Helper::styledText(ask(request));
      LogDB::destroy();
      ASSERT_EQ(LogDB::initialize(logDbPath_), 0);
      EXPECT_EQ(kept, Helper::styledText(ask(request)));
      if (std::string(write.what) != "the rows cleared" || std::string(request).find(":0") != std::string::npos) {
        EXPECT_NE(kept, before);
      }
    }
  }
}

// The answer written to the app is kept from one request to the next while nothing it shows
// changes; right after any part of it changes, it is byte for byte the answer built afresh, for
// an administrator and for a user who is not shown the proxy password.
TEST_F(StatusHandlerTest, AKeptAnswerFollowsEveryChangeOfWhatItShows) {
  addLogs(3);
  BackupDataManager& state = BackupDataManager::getInstance();
  ConnectionInfo info;
  info.username = "Ann";
  info.email = "ann@acme.korvi.us";
  info.backup_role = 2;  // what a user who is not shown the account sees of it too
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"the service status",
       [&] { state.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, Json::Value()); }},
      {"the service data",
       [&] {
         state.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE,
                              Helper::fromJsonString(R"({"error":{"code":9}})"));
       }},
      {"the last backup result",
       [&] {
         state.setLastBackupResult({1699990000, 2});
       }},
      {"backed up", [&] { state.setBackedUp(true); }},
      {"connected", [&] { state.setDisconnected(false); }},
      {"a backup running",
       [&] { state.setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_BACKING_UP, Json::Value()); }},
      {"its progress", [&] { state.setTransferProgress(12.5); }},
      {"the next backup time", [&] { state.setNextBackupTime(1700003600, 28800); }},
      {"its offset", [&] { state.setNextBackupTime(1700003600, 3600); }},
      {"no next backup time", [&] { state.setNextBackupTime(0, 0); }},
      {"the policy's schedule",
       [&] {
         BackupPolicy policy;
         policy.policy_id = 3;
         policy.schedule_setting_type = 2;
         state.updateBackupPolicy(policy);
       }},
      {"the billing", [&] { state.setBillingInfo(Helper::fromJsonString(R"({"plan":"pro"})")); }},
      {"the connection", [&] { connect(info); }},
      {"its proxy",
       [&] {
         connect(info, {true, true, "proxy.lan", 3128, "pu", "pp"});
       }},
      {"the auth fork setting",
       [] { ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_AUTH_FORK, "1"), 0); }},
      {"a row written here",
       [] {
         LogData log;
         log.event["added"] = "here";
         ASSERT_EQ(LogDB::insertLog(log), 0);
       }},
      {"a row written by another connection",
       [this] {
         SqlitePeer(logDbPath_).exec("INSERT INTO log_table (type, event, time) VALUES (1151, '{}', 1700000051);");
       }},
      {"a row changed by another connection",
       [this] { SqlitePeer(logDbPath_).exec("UPDATE log_table SET event = '{\"n\" : 21}' WHERE id = 2;"); }},
      {"the rows cleared", [] { ASSERT_EQ(LogDB::clearLogs(), 0); }},
  };
  const tolvkit::platform::PeerIdentity user{54321, 54321, 1};
  const Json::Value request = Helper::fromJsonString(R"({"action":"get_status","log_id":0})");
  const auto answer = [&](const tolvkit::platform::PeerIdentity& caller) {
    std::shared_ptr<const WrittenAnswer> given;
    EXPECT_EQ(dispatcher_.answerRequest(request, caller, given), 0);
    EXPECT_EQ(given->text, Helper::styledText(given->reply));
    return given;
  };
  const auto fresh = [&](const tolvkit::platform::PeerIdentity& caller) {
    Json::Value reply;
    EXPECT_EQ(dispatcher_.handleRequest(request, reply, caller), 0);
    return Helper::styledText(reply);
  };
  for (const Change& change : changes) {
    std::vector<std::string> before;
    for (const auto& caller : {kRoot, user}) {
      SCOPED_TRACE(std::string(change.what) + ", uid " + std::to_string(caller.uid));
      const std::shared_ptr<const WrittenAnswer> first = answer(caller);
      EXPECT_EQ(answer(caller), first);
      EXPECT_EQ(first->text, fresh(caller));
      before.push_back(first->text);
    }
    change.apply();
    for (const auto& caller : {kRoot, user}) {
      SCOPED_TRACE(std::string(change.what) + " changed, uid " + std::to_string(caller.uid));
      const std::string after = answer(caller)->text;
      EXPECT_EQ(after, fresh(caller));
      EXPECT_NE(after, before[caller.uid == 0 ? 0 : 1]);
    }
  }
  EXPECT_NE(answer(kRoot)->text.find("proxy.lan"), std::string::npos);
  EXPECT_NE(answer(kRoot)->text.find("\"pp\""), std::string::npos);
  EXPECT_EQ(answer(user)->text.find("\"pp\""), std::string::npos);
}

// Over the daemon's socket and request loop, callers of real ids ask twice (the second answer may be a kept
// one) for the status, the connection and the restore portal's link: root and the user at the console get the
// account's e-mail and user name, in the status the proxy's address, port, user name and password, and the link
// with the tenant and the device; another plain user, an administrator too, gets those members empty and the
// rest of the connection as it is.
TEST_F(StatusHandlerTest, AccountDetailsReachOnlyRootAndTheConsoleUser) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // to ask as other users and hand one of them the console
  using tolvkit::testing::kNobodyId;
  using tolvkit::testing::kSecondUserId;
  ConnectionInfo info;
  info.device_id = 345;
  info.username = "Ann";
  info.email = "ann@acme.korvi.us";
  connect(info, {true, true, "proxy.lan", 3128, "pu", "pp"});
  AccessSettings settings;
  settings.administratorsGroup = "sudo";
  settings.consoleDevice = dir_.file("console");
  tolvkit::testing::writeFile(settings.consoleDevice, "");
  ASSERT_EQ(::chown(settings.consoleDevice.c_str(), kSecondUserId, kSecondUserId), 0);
  dispatcher_.setAccessSettings(settings);
  const group* sudo = ::getgrnam("sudo");
  ASSERT_NE(sudo, nullptr);
  const unsigned administratorsGid = sudo->gr_gid;

  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = dir_.file("daemon.sock");
  DomainIpc::IpcServer server;
  ASSERT_EQ(server.open(path), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  KorviDaemon::RequestLoop loop(
      server, dispatcher_, [] {}, std::chrono::seconds(30));

  // Each withheld member of a reply as shown ("" when empty) and as it is.
  using Members = std::vector<std::pair<std::string, std::string>>;
  const auto accountMembers = [](const Json::Value& reply, bool withProxy) -> std::optional<Members> {
    const Json::Value& connection = reply["connection"];
    if (connection["address"] != "Tolvern Korvi Server") return std::nullopt;
    Members members = {{connection["email"].asString(), "ann@acme.korvi.us"},
                       {connection["username"].asString(), "Ann"}};
    if (withProxy) {
      const Json::Value& proxy = connection["proxy"];
      if (proxy["use_proxy"] != true) return std::nullopt;
      const int port = proxy["port"].asInt();
      members.emplace_back(proxy["url"].asString(), "proxy.lan");
      members.emplace_back(port == 0 ? "" : std::to_string(port), "3128");
      members.emplace_back(proxy["username"].asString(), "pu");
      members.emplace_back(proxy["password"].asString(), "pp");
    }
    return members;
  };
  const auto portalMembers = [](const Json::Value& reply) -> std::optional<Members> {
    if (!reply.isMember("url")) return std::nullopt;
    return Members{{reply["url"].asString(), "https://acme.backup.us.korvi-portal.example/portal/devices/345"}};
  };
  const struct {
    const char* request;
    std::function<std::optional<Members>(const Json::Value&)> members;
  } asks[] = {
      {R"({"action":"get_status"})", [&](const Json::Value& reply) { return accountMembers(reply, true); }},
      {R"({"action":"get_connection_info"})", [&](const Json::Value& reply) { return accountMembers(reply, false); }},
      {R"({"action":"get_portal_link","subaction":"restore_portal"})", portalMembers},
  };

  // 1: the withheld members as they are, 0: all of them empty, 2: anything else, 3: no sound answer.
  const auto askAs = [&path](const std::string& request, const auto& members, unsigned uid, unsigned gid) {
    return tolvkit::testing::runAsUser(uid, gid, [&path, &request, &members] {
      DomainIpc::IpcClient client;
      std::string text;
      if (client.connect(path) != 0 || client.send(request) != 0 ||
          client.recv(text, nullptr, std::chrono::seconds(30)) != 0) {
        return 3;
      }
      const std::optional<Members> found = members(Helper::fromJsonString(text));
      if (!found) return 3;
      bool all = true;
      bool none = true;
      for (const auto& [shown, value] : *found) {
        all = all && shown == value;
        none = none && shown.empty();
      }
      return all ? 1 : none ? 0 : 2;
    });
  };
  const struct {
    const char* who;
    unsigned uid;
    unsigned gid;
    bool shown;
  } cases[] = {
      {"root", 0, 0, true},
      {"the console user", kSecondUserId, kSecondUserId, true},
      {"another user", kNobodyId, kNobodyId, false},
      {"an administrator", kNobodyId, administratorsGid, false},
  };
  for (const auto& ask : asks) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ask.request) + ", " + c.who + ", round " + std::to_string(round));
        std::atomic<int> seen{-2};
        std::thread asker([&] {
          seen = askAs(ask.request, ask.members, c.uid, c.gid);
          // A connection that drops ends the loop's turn at once: the test goes on without waiting it out.
          DomainIpc::IpcClient wake;
          if (wake.connect(path) == 0) wake.close();
        });
        while (seen == -2) loop.turn();
        asker.join();
        EXPECT_EQ(seen.load(), c.shown ? 1 : 0) << "1: shown, 0: empty, 2: mixed, 3: no sound answer";
      }
    }
  }
}

TEST_F(StatusHandlerTest, AFailedLogReadLeavesOutOnlyTheLogs) {
  addLogs(2);
  SqlitePeer(logDbPath_).exec("INSERT INTO log_table (type, event, time) VALUES (1101, '{broken', 1700000009);");
  BackupDataManager::getInstance().setBillingInfo(Helper::fromJsonString(R"({"plan":"pro"})"));
  LogCapture log;
  const Json::Value reply = ask(R"({"action":"get_status","log_id":0})");
  EXPECT_TRUE(log.contains("get_status: failed to read activity logs after id 0")) << log.text();
  EXPECT_FALSE(reply["content"].isMember("logs"));
  EXPECT_EQ(reply["content"]["schedule_type"], 0);
  EXPECT_EQ(reply["content"]["billing"]["plan"], "pro");
  EXPECT_EQ(reply["connection"]["address"], "Tolvern Korvi Server");
}

// An answer whose logs could not be read is not kept: every request reads them again and says so,
// and once the row reads, the answer shows the logs.
TEST_F(StatusHandlerTest, AnAnswerWithoutItsLogsIsNotKept) {
  addLogs(2);
  SqlitePeer(logDbPath_).exec("INSERT INTO log_table (type, event, time) VALUES (1101, '{broken', 1700000009);");
  const Json::Value request = Helper::fromJsonString(R"({"action":"get_status","log_id":0})");
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    std::shared_ptr<const WrittenAnswer> answer;
    EXPECT_EQ(dispatcher_.answerRequest(request, kRoot, answer), 0);
    EXPECT_FALSE(answer->reply["content"].isMember("logs"));
    EXPECT_TRUE(log.contains("get_status: failed to read activity logs after id 0")) << i << log.text();
  }
  SqlitePeer(logDbPath_).exec("UPDATE log_table SET event = '{}' WHERE id = 3;");
  std::shared_ptr<const WrittenAnswer> answer;
  EXPECT_EQ(dispatcher_.answerRequest(request, kRoot, answer), 0);
  EXPECT_EQ(answer->reply["content"]["logs"].size(), 3u);
}

TEST_F(StatusHandlerTest, ALogIdThatIsNoUnsignedIntegerFailsTheRequest) {
  for (const char* request : {R"({"action":"get_status","log_id":-1})", R"({"action":"get_status","log_id":"7"})"}) {
    ask(request, -1);
    std::shared_ptr<const WrittenAnswer> answer;
    EXPECT_EQ(dispatcher_.answerRequest(Helper::fromJsonString(request), kRoot, answer), -1);
    EXPECT_TRUE(answer->reply.isNull());
  }
}

}  // namespace

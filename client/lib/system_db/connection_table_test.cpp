#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/reader.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/connection_table.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/log_capture.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include "system_db_fixture.h"

namespace {

using Korvi::Http::ProxyInfo;
using korvi::testing::LogCapture;
using korvi::testing::SqlitePeer;

ConnectionInfo connectionOf(const std::string& name, uint64_t deviceId, int32_t role) {
  ConnectionInfo connection;
  connection.device_id = deviceId;
  connection.token = "token-" + name;
  connection.username = name;
  connection.main_account_id = "main-" + name;
  connection.account_type = "business";
  connection.login_user = "login-" + name;
  connection.email = name + "@example.com";
  connection.backup_role = role;
  return connection;
}

ProxyInfo proxyOf(const std::string& password) {
  ProxyInfo proxy;
  proxy.use_proxy = true;
  proxy.active_auth = !password.empty();
  proxy.url = "proxy.example.com";
  proxy.port = 3128;
  proxy.username = "proxy-user";
  proxy.password = password;
  return proxy;
}

void expectSameConnection(const ConnectionInfo& actual, const ConnectionInfo& expected) {
  EXPECT_EQ(actual.device_id, expected.device_id);
  EXPECT_EQ(actual.token, expected.token);
  EXPECT_EQ(actual.username, expected.username);
  EXPECT_EQ(actual.main_account_id, expected.main_account_id);
  EXPECT_EQ(actual.account_type, expected.account_type);
  EXPECT_EQ(actual.login_user, expected.login_user);
  EXPECT_EQ(actual.email, expected.email);
  EXPECT_EQ(actual.backup_role, expected.backup_role);
}

void expectSameProxy(const ProxyInfo& actual, const ProxyInfo& expected) {
  EXPECT_EQ(actual.use_proxy, expected.use_proxy);
  EXPECT_EQ(actual.active_auth, expected.active_auth);
  EXPECT_EQ(actual.url, expected.url);
  EXPECT_EQ(actual.port, expected.port);
  EXPECT_EQ(actual.username, expected.username);
  EXPECT_EQ(actual.password, expected.password);
}

using ConnectionTableTest = korvi::testing::OpenSystemDBTest;

TEST_F(ConnectionTableTest, EveryFieldRoundTrips) {
  const uint64_t bigDevice = uint64_t{1} << 40;
  for (const auto& password : {std::string("pa'ss word"), std::string()}) {
    SCOPED_TRACE(password);
    ASSERT_EQ(SystemDB::removeConnection(), 0);
    const ConnectionInfo written = connectionOf("O'Neil", bigDevice, 3);
    ASSERT_EQ(SystemDB::addConnection(written, proxyOf(password)), 0);
    ConnectionInfo read;
    ProxyInfo proxy;
    ASSERT_EQ(SystemDB::getConnection(read, proxy), 0);
    expectSameConnection(read, written);
    expectSameProxy(proxy, proxyOf(password));
  }
}

TEST_F(ConnectionTableTest, ProxyTextIsStyledWithTheScrambledPassword) {
  ASSERT_EQ(SystemDB::addConnection(connectionOf("a", 1, 0), proxyOf("secret")), 0);
  ASSERT_EQ(SystemDB::addConnection(connectionOf("b", 2, 0), proxyOf("")), 0);
  SqlitePeer peer(path_);
  const auto texts = peer.rows("SELECT proxy_info FROM connection_table ORDER BY id");
  ASSERT_EQ(texts.size(), 2u);

  std::string scrambled;
  SyncPassEnc("secret", scrambled);
  ASSERT_FALSE(scrambled.empty());
  Json::Value expected(Json::objectValue);
  expected["use_proxy"] = true;
  expected["active_auth"] = true;
  expected["url"] = "proxy.example.com";
  expected["port"] = 3128;
  expected["username"] = "proxy-user";
  expected["password"] = scrambled;
  EXPECT_EQ(texts[0], expected.toStyledString());
  EXPECT_EQ(texts[0].find("secret"), std::string::npos);
  expected["active_auth"] = false;
  expected["password"] = "";
  EXPECT_EQ(texts[1], expected.toStyledString());
}

TEST_F(ConnectionTableTest, SeveralRowsEmptyTableAndRemoval) {
  ConnectionInfo read = connectionOf("untouched", 9, 9);
  ProxyInfo proxy = proxyOf("untouched");
  EXPECT_EQ(SystemDB::getConnection(read, proxy), -2);
  expectSameConnection(read, connectionOf("untouched", 9, 9));
  expectSameProxy(proxy, proxyOf("untouched"));
  EXPECT_EQ(SystemDB::updateConnection(connectionOf("x", 1, 1), proxyOf("")), 0);
  SqlitePeer peer(path_);
  EXPECT_EQ(peer.value("SELECT count(*) FROM connection_table"), "0");

  ASSERT_EQ(SystemDB::addConnection(connectionOf("older", 1, 0), proxyOf("")), 0);
  ASSERT_EQ(SystemDB::addConnection(connectionOf("newer", 2, 0), proxyOf("")), 0);
  ASSERT_EQ(SystemDB::getConnection(read, proxy), 0);
  EXPECT_EQ(read.username, "older");

  ASSERT_EQ(SystemDB::updateConnection(connectionOf("both", 5, 2), proxyOf("p")), 0);
  EXPECT_EQ(peer.rows("SELECT id, username, device_id, backup_role FROM connection_table ORDER BY id"),
            (std::vector<std::string>{"1|both|5|2", "2|both|5|2"}));

  ASSERT_EQ(SystemDB::removeConnection(), 0);
  EXPECT_EQ(SystemDB::getConnection(read, proxy), -2);
}

TEST_F(ConnectionTableTest, ProxyTextThatIsNotAnObjectGivesTheDefault) {
  LogCapture log;
  SqlitePeer peer(path_);
  peer.exec(
      "INSERT INTO connection_table (device_id, token, main_account_id, account_type) "
      "VALUES (7, 't', 'm', 'a');");
  ConnectionInfo read;
  ProxyInfo proxy = proxyOf("untouched");
  ASSERT_EQ(SystemDB::getConnection(read, proxy), 0);
  EXPECT_EQ(read.device_id, 7u);
  EXPECT_EQ(read.username, "");
  EXPECT_EQ(read.email, "");
  expectSameProxy(proxy, ProxyInfo());
  EXPECT_TRUE(log.contains("failed to parse proxy info ("));

  // Members of other types read as missing instead of throwing out of the facade.
  struct Case {
    const char* text;
    bool useProxy;
    int port;
    const char* url;
  };
  const Case cases[] = {
      {"[1, 2]", false, 0, ""},
      {"5", false, 0, ""},
      {"{\"use_proxy\": \"yes\", \"port\": \"80\", \"url\": 5}", false, 0, ""},
      {"{\"use_proxy\": true, \"port\": 8080.0, \"url\": \"h\", \"password\": 12}", true, 8080, "h"},
      {"{\"port\": 99999999999}", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ProxyInfo parsed = from_json_string(c.text);
    EXPECT_EQ(parsed.use_proxy, c.useProxy);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.url, c.url);
    EXPECT_EQ(parsed.password, "");
  }
}

TEST_F(ConnectionTableTest, FailuresAreLogged) {
  LogCapture log;
  SqlitePeer peer(path_);
  peer.exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON connection_table BEGIN SELECT RAISE(ABORT, 'no add'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON connection_table BEGIN SELECT RAISE(ABORT, 'no update'); END;"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON connection_table BEGIN SELECT RAISE(ABORT, 'no remove'); END;");
  EXPECT_EQ(SystemDB::addConnection(connectionOf("a", 1, 0), proxyOf("")), -1);
  EXPECT_TRUE(log.contains("addConnection: sqlite3_exec failed (19: no add)"));
  peer.exec(
      "DROP TRIGGER refuse_insert; INSERT INTO connection_table (device_id, main_account_id, account_type) "
      "VALUES (1, 'm', 'a');");
  EXPECT_EQ(SystemDB::updateConnection(connectionOf("a", 1, 0), proxyOf("")), -1);
  EXPECT_TRUE(log.contains("updateConnection: sqlite3_exec failed (19: no update)"));
  EXPECT_EQ(SystemDB::removeConnection(), -1);
  EXPECT_TRUE(log.contains("removeConnection: sqlite3_exec failed (19: no remove)"));

  SystemDB::destroy();
  ConnectionInfo read;
  ProxyInfo proxy;
  EXPECT_EQ(SystemDB::getConnection(read, proxy), -1);
  EXPECT_TRUE(log.contains("getConnection: sqlite3_prepare_v2: "));
}

}  // namespace

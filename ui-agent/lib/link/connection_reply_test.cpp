// korvi-build: own-unit (Qt's keyword macros, which it brings in first, break the later units' signal headers)
#include <korvi-ui/link/connection_reply.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace {

using korvi::ui::ConnectionInfo;
using korvi::ui::connectionInfoFromReply;

Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

TEST(ConnectionReplyTest, EveryFieldIsReadByItsOneRule) {
  const ConnectionInfo info = connectionInfoFromReply(parsed(R"({"connection": {
      "address": "nas.example", "username": "ana", "port": 5001, "ssl_allow_untrust": true, "account_type": "tolv",
      "backup_role": 3, "is_auth_fork": "1"},
      "proxy": {"use_proxy": true, "use_sys_proxy": 1, "active_auth": false, "domain": "corp", "host": "gw",
      "proxy_ip": "10.0.0.1", "proxy_port": "3128", "proxy_username": "pu", "proxy_password": "pw"}})"));
  EXPECT_EQ(info.address, QStringLiteral("nas.example"));
  EXPECT_EQ(info.username, QStringLiteral("ana"));
  EXPECT_EQ(info.port, 5001);
  EXPECT_TRUE(info.ssl_allow_untrust);
  EXPECT_TRUE(info.is_tolv_account);
  EXPECT_EQ(info.backup_role, 3);
  EXPECT_TRUE(info.is_auth_fork);
  EXPECT_TRUE(info.proxy.use_proxy);
  EXPECT_TRUE(info.proxy.use_sys_proxy);
  EXPECT_FALSE(info.proxy.active_auth);
  EXPECT_EQ(info.proxy.domain, QStringLiteral("corp"));
  EXPECT_EQ(info.proxy.host, QStringLiteral("gw"));
  EXPECT_EQ(info.proxy.proxy_ip, QStringLiteral("10.0.0.1"));
  EXPECT_EQ(info.proxy.proxy_port, 3128);
  EXPECT_EQ(info.proxy.proxy_username, QStringLiteral("pu"));
  EXPECT_EQ(info.proxy.proxy_password, QStringLiteral("pw"));
}

// Numbers as integers or decimal text, flags as booleans or integers; anything else reads as empty.
TEST(ConnectionReplyTest, ValuesOfOtherTypesReadAsEmpty) {
  struct Case {
    const char* reply;
    int64_t port;
    bool untrusted;
    bool tolv;
    bool fork;
    bool proxy;
  };
  const Case cases[] = {
      {R"({"connection": {"port": "443", "ssl_allow_untrust": 1, "account_type": "tolv", "is_auth_fork": "1"},
           "proxy": {"use_proxy": 2}})",
       443, true, true, true, true},
      {R"({"connection": {"port": 4.5, "ssl_allow_untrust": "true", "account_type": "Tolv", "is_auth_fork": 1},
           "proxy": {"use_proxy": "yes"}})",
       0, false, false, false, false},
      {R"({"connection": ["nas"], "proxy": 7})", 0, false, false, false, false},
      {R"({"connection": {"port": "", "ssl_allow_untrust": 0, "account_type": null, "is_auth_fork": "0"}})", 0, false,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const ConnectionInfo info = connectionInfoFromReply(parsed(c.reply));
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.ssl_allow_untrust, c.untrusted);
    EXPECT_EQ(info.is_tolv_account, c.tolv);
    EXPECT_EQ(info.is_auth_fork, c.fork);
    EXPECT_EQ(info.proxy.use_proxy, c.proxy);
    EXPECT_TRUE(info.address.isEmpty());
  }
}

}  // namespace

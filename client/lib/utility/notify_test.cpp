#include <gtest/gtest.h>

#include <json/value.h>

#include <optional>
#include <string>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/utility/notify.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

TEST(NotifyUrlTest, Forms) {
  EXPECT_EQ(Notify::CreateUrl("", 0, ""), "nats://localhost");
  EXPECT_EQ(Notify::CreateUrl("", -4, ""), "nats://localhost");
  EXPECT_EQ(Notify::CreateUrl("h.example", 7222, ""), "nats://h.example:7222");
  EXPECT_EQ(Notify::CreateUrl("h.example", 0, "tok"), "nats://tok@h.example");
  EXPECT_EQ(Notify::CreateUrl("", 1, "tok"), "nats://tok@localhost:1");
}

class NotifyTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new std::string(KorviTolvern::Crypto::GenerateRSAKey().first); }
  static void TearDownTestSuite() { delete key_; }

  static Json::Value decode(const std::string& token) {
    const std::string text = tolvkit::fromBase64(token, tolvkit::Base64Mode::Standard);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    return tolvkit::fmt::to_json(text);
  }

  static std::string* key_;
};

std::string* NotifyTokenTest::key_ = nullptr;

TEST_F(NotifyTokenTest, TokenCarriesTheSignedRequest) {
  tolvkit::testing::RecordingTimeSource clock;
  clock.setWallTime({1700000000, 123456000});
  std::string token;
  {
    tolvkit::testing::ScopedTimeSource installed(clock);
    token = Notify::CreateAuthToken("sess", *key_, 345, "agent-api.example", true, false);
  }

  const Json::Value object = decode(token);
  const KorviTolvern::Crypto::Message message{
      "GET", "agent-api.example", "/agent-backup/v1/notify/auth", {{"X-Device-Id", "345"}}};
  const auto [headers, signature] = KorviTolvern::Crypto::SignMessage(*key_, message);
  Json::Value expected(Json::objectValue);
  expected["X-Device-Id"] = "345";
  expected["X-Korvi-Date"] = "1700000000123";
  expected["x-korvi-authorization"] = "sess";
  expected["scope-introspect"] = "false";
  expected["X-Korvi-Sign-Headers"] = headers;
  expected["X-Korvi-Signature"] = signature;
  EXPECT_EQ(object, expected) << tolvkit::fmt::to_string(object);
}

TEST_F(NotifyTokenTest, CookieFormAndUrl) {
  const Json::Value object = decode(Notify::CreateAuthToken("sess", *key_, 7, "h", false, true));
  EXPECT_FALSE(object.isMember("x-korvi-authorization"));
  EXPECT_EQ(object["cookie"].asString(), "id=sess");
  EXPECT_EQ(object["scope-introspect"].asString(), "true");

  const std::string url = AgentBackup::getNotifyUrl("sess", *key_, 7, "agent-h", true, true);
  ASSERT_EQ(url.rfind("nats://", 0), 0u) << url;
  const size_t at = url.find('@');
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(url.substr(at), "@agent-h:7222");
  const Json::Value fromUrl = decode(url.substr(7, at - 7));
  EXPECT_EQ(fromUrl["x-korvi-authorization"].asString(), "sess");
  EXPECT_EQ(fromUrl["X-Device-Id"].asString(), "7");
}

// The channel's server reads the members in the writer's order; a session token far beyond the
// usual size still travels whole.
TEST_F(NotifyTokenTest, LongSessionTokenWholeAndMembersInByteOrder) {
  const std::string session(20000, 'k');
  const std::string text =
      tolvkit::fromBase64(Notify::CreateAuthToken(session, *key_, 9, "h", true, false), tolvkit::Base64Mode::Standard);
  const Json::Value object = tolvkit::fmt::to_json(text);
  EXPECT_EQ(object["x-korvi-authorization"].asString(), session);
  size_t previous = 0;
  for (const char* name : {"X-Device-Id", "X-Korvi-Date", "X-Korvi-Sign-Headers", "X-Korvi-Signature",
                           "scope-introspect", "x-korvi-authorization"}) {
    const size_t at = text.find("\"" + std::string(name) + "\":");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }
  EXPECT_EQ(object.size(), 6u);
}

TEST_F(NotifyTokenTest, UnreadableKeyRaises) {
  EXPECT_THROW(Notify::CreateAuthToken("sess", "not a key", 1, "h", true, true), tolvkit::exception::InvalidArgument);
}

TEST_F(NotifyTokenTest, ConfiguredAddressReplacesTheDerivedHostAndPort) {
  struct Case {
    std::optional<std::string> address;
    const char* host;
    const char* urlEnd;
  };
  const Case cases[] = {
      {std::nullopt, "agent-api.example", "@agent-api.example:7222"},
      {"", "agent-api.example", "@agent-api.example:7222"},
      {"127.0.0.1:4333", "127.0.0.1", "@127.0.0.1:4333"},
      {"notify.example", "notify.example", "@notify.example:7222"},
  };
  for (const Case& c : cases) {
    tolvkit::testing::TempDir workspace;
    tolvkit::testing::ScopedEnv space("KORVI_WORKING_SPACE", workspace.path());
    tolvkit::testing::ScopedEnv address("KORVI_NOTIFY_ADDRESS", c.address);
    const std::string host = AgentBackup::getNotifyHost("https://api.example");
    EXPECT_EQ(host, c.host) << c.address.value_or("<unset>");
    const std::string url = AgentBackup::getNotifyUrl("sess", *key_, 345, host, true, false);
    EXPECT_TRUE(url.ends_with(c.urlEnd)) << url;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <vector>

#include <korvi-daemon/protocol/api_plugins.h>
#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/testing/recording_time_source.h>

#include <korvi-daemon/testing/log_capture.h>
#include "api_fixture.h"

namespace {

using korvi::testing::ApiFixture;
using tolvkit::testing::CloudStandin;

std::string sha256(const std::string& text) { return AgentBackup::Utility::Crypto::SHA256(text); }

// GoogleTest builds a new fixture object for each test, so a chain or scope flag set on api_ ends
// with that test and the APIService singleton is left alone.
class ApiChainTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    wire(api_);
  }
  Korvi::APIService api_;
  // APIService::sendLocked assigns the reply after a successful send, so a throwing send leaves
  // the previous value here. Check it right after the send it belongs to.
  Json::Value reply_;
};

// The agent chain stamps identity, time, digest, token and signature headers on what goes out.
TEST_F(ApiChainTest, AgentChainHeadersReachTheService) {
  connect(42, "agent-token-1");
  Cache::KVService::getInstance().set("id", "session-9");
  // With native_login at 1 the session travels in x-korvi-authorization.
  // SkippedPluginsPerOperation leaves the flag unset and finds the same session in Cookie instead,
  // as id=session-9.
  Cache::KVService::getInstance().set("native_login", "1");
  Json::Value body;
  // Json::Value keeps object members sorted by name, so although b is set first the digest below
  // is taken over {"a":2,"b":1}.
  body["b"] = 1;
  body["a"] = 2;
  api_.send<Korvi::API::UpdateDevice>(Json::Value(Json::objectValue), body, reply_);
  // A missing device id goes out as 0 in the path.
  const Json::Value r = only("/agent-backup/v1/device/0");
  EXPECT_EQ(CloudStandin::header(r, "XAgentToken"), "agent-token-1");
  EXPECT_EQ(CloudStandin::header(r, "XAgentDeviceID"), "42");
  EXPECT_EQ(CloudStandin::header(r, "XAgentVersion"), "3.5.0-0685");
  EXPECT_EQ(CloudStandin::header(r, "User-Agent"), "TolvernUmbrixBackupAgent");
  EXPECT_EQ(CloudStandin::header(r, "x-korvi-authorization"), "session-9");
  EXPECT_FALSE(CloudStandin::hasHeader(r, "Cookie"));
  EXPECT_EQ(CloudStandin::header(r, "x-korvi-digest"), sha256(R"({"a":2,"b":1})"));
  EXPECT_EQ(r["digest"].asString(), "valid");
  EXPECT_EQ(r["signature"].asString(), "valid") << r["signature_detail"].asString();
  const std::string seconds = CloudStandin::header(r, "XProtocolTimestamp");
  const std::string millis = CloudStandin::header(r, "X-Korvi-Date");
  ASSERT_FALSE(seconds.empty());
  // Both stamps have to come from one clock reading: seconds of 1700000000 go with millis such as
  // 1700000000123, the same digits plus three. Two readings could fall on either side of a second
  // and break the prefix.
  EXPECT_EQ(millis.substr(0, seconds.size()), seconds);
  EXPECT_EQ(millis.size(), seconds.size() + 3);
  EXPECT_TRUE(CloudStandin::hasHeader(r, "XAgentHostName"));
  EXPECT_EQ(reply_["operation"].asString(), "UpdateDevice");
}

// Which operations skip which plug-ins, per operation as the service sees it.
TEST_F(ApiChainTest, SkippedPluginsPerOperation) {
  connect(7, "agent-token-1");
  Cache::KVService::getInstance().set("id", "session-9");
  struct Case {
    const char* path;
    bool agentHeaders;
    bool sessionCookie;
    const char* signature;
    const char* digest;
  };
  // In the two-argument form the first value is the body; the three-argument form takes the path,
  // query and header parameters before it.
  api_.send<Korvi::API::CreateDevice>(Json::Value(Json::objectValue), reply_);
  api_.send<Korvi::API::Auth>(Json::Value(Json::objectValue), Json::Value("ignored"), reply_);
  Json::Value token;
  token["token"] = "one-time";
  api_.send<Korvi::API::GetTokens>(token, Json::Value(), reply_);
  api_.send<Korvi::API::DeleteEvents>(Json::Value(), reply_);
  api_.send<Korvi::API::GetUserInfo>(Json::Value(), reply_);
  // The columns vary independently. Auth carries token and device id though it is unsigned,
  // GetTokens is signed though it has no digest, and CreateDevice drops the agent identity but
  // keeps the session cookie. The GET of the user info has no digest, while the DELETE with a null
  // body has one.
  const Case cases[] = {
      {"/agent-backup/v1/device", false, true, "valid", "valid"},
      {"/api/v2/auth", true, false, "absent", "absent"},
      {"/api/v1/tokens", true, false, "valid", "absent"},
      {"/agent-backup/v1/event", true, true, "valid", "valid"},
      {"/agent-backup/v1/user/info", true, true, "valid", "absent"},
  };
  for (const Case& c : cases) {
    const Json::Value r = only(c.path);
    EXPECT_EQ(CloudStandin::hasHeader(r, "XAgentToken"), c.agentHeaders) << c.path;
    EXPECT_EQ(CloudStandin::hasHeader(r, "XAgentDeviceID"), c.agentHeaders) << c.path;
    EXPECT_EQ(CloudStandin::header(r, "Cookie"), c.sessionCookie ? "id=session-9" : "") << c.path;
    EXPECT_FALSE(CloudStandin::hasHeader(r, "x-korvi-authorization")) << c.path;
    EXPECT_EQ(r["signature"].asString(), c.signature) << c.path << " " << r["signature_detail"].asString();
    EXPECT_EQ(r["digest"].asString(), c.digest) << c.path;
  }
  // DELETE without a body hashes the text null; Auth sends no body at all.
  EXPECT_EQ(CloudStandin::header(only("/agent-backup/v1/event"), "x-korvi-digest"), sha256("null"));
  // Auth was given the text "ignored" as its body above; sendLocked does not copy a body into the
  // request for this operation, so zero bytes arrive.
  EXPECT_EQ(only("/api/v2/auth")["body_length"].asInt(), 0);
}

TEST_F(ApiChainTest, OtherUserChainSendsNoAgentIdentity) {
  connect(7, "agent-token-1");
  // SetUp has already wired the agent chain, and this call puts the one for APIUser::Other in its
  // place. The device stays connected, so the missing headers are due to the chain and not to
  // missing credentials.
  wire(api_, Korvi::APIUser::Other);
  api_.send<Korvi::API::GetUserInfo>(Json::Value(), reply_);
  const Json::Value r = only("/agent-backup/v1/user/info");
  EXPECT_FALSE(CloudStandin::hasHeader(r, "XAgentToken"));
  EXPECT_FALSE(CloudStandin::hasHeader(r, "XAgentDeviceID"));
  EXPECT_EQ(CloudStandin::header(r, "XAgentVersion"), "3.5.0-0685");
  EXPECT_EQ(r["signature"].asString(), "valid");
}

// Without a usable key the request still goes out, unsigned, and the send succeeds.
TEST_F(ApiChainTest, UnusableKeySendsUnsigned) {
  for (const char* key : {"", "not a key"}) {
    // Both passes send to the same path, so the log is emptied for only() to find the request of
    // this pass.
    cloud().clearLog();
    CredentialStoreService::getInstance().set("private_key", key);
    EXPECT_NO_THROW(api_.send<Korvi::API::GetUserInfo>(Json::Value(), reply_));
    const Json::Value r = only("/agent-backup/v1/user/info");
    EXPECT_EQ(r["signature"].asString(), "absent") << key;
  }
}

// With the service's checks on: sign-in, registration and a signed device request round trip, and
// each refusal arrives as the class the daemon acts on.
class ApiServiceChecksTest : public ApiChainTest {
 protected:
  void SetUp() override {
    ApiChainTest::SetUp();
    Json::Value on;
    on["daemon_checks"] = true;
    cloud().configure(on);
  }
  // SignInRegisterAndSendAsTheDevice ends with its key blacklisted and restores nothing after
  // that, so the blacklist is emptied here along with switching the checks off.
  void TearDown() override {
    Json::Value off;
    off["daemon_checks"] = false;
    off["blacklisted_keys"] = Json::Value(Json::arrayValue);
    cloud().configure(off);
    ApiChainTest::TearDown();
  }
};

// Follows the sign-in order: Auth presents the public key, GetTokens brings the session,
// CreateDevice returns id and token, and then a device request passes. Each refusal case after
// that spoils one input, expects one exception class and puts the good value back; without that,
// the next case could be refused for the earlier reason.
TEST_F(ApiServiceChecksTest, SignInRegisterAndSendAsTheDevice) {
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  CredentialStoreService::getInstance().set("private_key", privateKey);
  Cache::KVService::getInstance().set("native_login", "1");
  Json::Value auth;
  // The key leaves as the X-Korvi-Public-Key header, hence base64 text. The device name below
  // fills both the host name and the device name header.
  auth["public_key"] = tolvkit::toBase64(publicKey, tolvkit::Standard);
  auth["device_name"] = "Test Mac";
  api_.send<Korvi::API::Auth>(auth, Json::Value(), reply_);
  Json::Value tokens;
  tokens["token"] = "one-time";
  api_.send<Korvi::API::GetTokens>(tokens, Json::Value(), reply_);
  std::string session;
  // The session is taken from a header of the GetTokens reply and kept in the store under id.
  // Without one the later refusals would prove nothing, so the test stops here if it is empty.
  Cache::KVService::getInstance().get("id", session);
  ASSERT_FALSE(session.empty());

  api_.send<Korvi::API::CreateDevice>(Json::Value(Json::objectValue), reply_);
  const uint64_t deviceId = reply_["data"]["device_id"].asUInt64();
  const std::string agentToken = reply_["data"]["agent_token"].asString();
  ASSERT_NE(deviceId, 0u);
  connect(deviceId, agentToken);
  Json::Value device;
  device["device_id"] = Json::UInt64(deviceId);
  api_.send<Korvi::API::GetBackupPolicy>(device, Json::Value(), reply_);
  EXPECT_EQ(reply_["operation"].asString(), "GetBackupPolicy");

  // A token the service did not issue to this device.
  connect(deviceId, "agent-forged");
  EXPECT_THROW(api_.send<Korvi::API::GetBackupPolicy>(device, Json::Value(), reply_), Korvi::Agent::DeviceRemoved);
  connect(deviceId, agentToken);

  // A date far from the service's clock.
  {
    // The block limits the life of the installed time source, so the requests after it are stamped
    // with the normal clock again.
    tolvkit::testing::RecordingTimeSource past(1000000000);
    tolvkit::testing::ScopedTimeSource installed(past);
    EXPECT_THROW(api_.send<Korvi::API::GetBackupPolicy>(device, Json::Value(), reply_),
                 Korvi::Authentication::TimeSkew);
  }

  // Another session than the issued one.
  Cache::KVService::getInstance().set("id", "made-up");
  EXPECT_THROW(api_.send<Korvi::API::GetBackupPolicy>(device, Json::Value(), reply_), Korvi::Http::Unauthorized);
  Cache::KVService::getInstance().set("id", session);

  // A body other than the one the digest covers.
  Korvi::Http::Request tampered =
      Korvi::RequestFactory::create(Korvi::prepareUrlInfo(Korvi::Site::Production, "us"), Korvi::API::UploadLog);
  // The digest is computed from payload while raw_body is what goes out, so the two disagree. The
  // request is built by hand because the typed send fills in payload and offers no way to set
  // raw_body.
  tampered.payload["log"] = "said";
  tampered.raw_body = R"({"log":"sent"})";
  Korvi::Http::Response response;
  EXPECT_THROW(api_.send(tampered, response), Korvi::Http::BadRequest);

  // A key the service never saw.
  CredentialStoreService::getInstance().set("private_key", KorviTolvern::Crypto::GenerateRSAKey().first);
  // The new key signs in proper form, but its public half was never presented through Auth, so the
  // refusal concerns the key itself.
  EXPECT_THROW(api_.send<Korvi::API::GetBackupPolicy>(device, Json::Value(), reply_), Korvi::Http::Forbidden);
  CredentialStoreService::getInstance().set("private_key", privateKey);

  Json::Value blacklist;
  blacklist["blacklisted_keys"].append(publicKey);
  cloud().configure(blacklist);
  // The good private key is back in the store by now, which leaves the blacklist as the sole
  // cause. This refusal is a tolvkit::exception type, unlike the Korvi::Http classes above.
  EXPECT_THROW(api_.send<Korvi::API::GetBackupPolicy>(device, Json::Value(), reply_),
               tolvkit::exception::AccountSuspended);
}

TEST(ApiPluginTest, HostIpPrefersTheFirstIpv4) {
  struct Case {
    std::vector<std::string> addresses;
    const char* expected;  // null: no header
  };
  const Case cases[] = {
      {{"fe80::1%en0", "192.0.2.10", "198.51.100.7"}, "192.0.2.10"},
      {{"2001:db8::5"}, "2001:db8::5"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    Korvi::IpPlugin plugin([&c] { return c.addresses; });
    Korvi::Http::Request request;
    plugin.beforeSend(request);
    const auto found = request.headers.find("XAgentHostIp");
    if (c.expected == nullptr) {
      EXPECT_EQ(found, request.headers.end());
    } else {
      // ASSERT is needed here: after a mere EXPECT the next line would dereference the end
      // iterator.
      ASSERT_NE(found, request.headers.end());
      EXPECT_EQ(found->second, c.expected);
    }
  }
}

TEST(ApiPluginTest, HostNameTrimmedAndCallerUserAgentReplaced) {
  Korvi::HostNameHeaderPlugin host([] { return std::string(" \tmy-mac\r\n"); });
  Korvi::UserAgentPlugin agent;
  Korvi::Http::Request request;
  // Set before the plug-in runs, to show that it overwrites a caller's value and does not just
  // fill a gap.
  request.headers["User-Agent"] = "curl/8";
  host.beforeSend(request);
  agent.beforeSend(request);
  EXPECT_EQ(request.headers["XAgentHostName"], "my-mac");
  EXPECT_EQ(request.headers["User-Agent"], "TolvernUmbrixBackupAgent");
}

// The signed path carries the query as it goes on the wire, Cookie and User-Agent stay out of the
// signed headers but on the request, and a failure leaves the request unsigned with a reason.
TEST_F(ApiFixture, SignatureCoversOnWireQueryNotCookie) {
  Korvi::Http::Request request;
  request.base_url = "https://backup.us.korvi.example";
  request.path = "/agent-backup/v1/log";
  request.method = Korvi::Http::Method::POST;
  request.queries = {{"a", "1"}, {"b", "x y"}};
  request.headers = {{"Cookie", "id=s"}, {"User-Agent", "u"}, {"XAgentVersion", "v"}};
  std::string canonical;
  std::string error;
  // The variable named error first serves as the buffer for the private key; it is cleared further
  // down before it receives a failure text.
  CredentialStoreService::getInstance().get("private_key", error);
  Korvi::Http::signHeader(error, request, &canonical, nullptr);
  // The signed text is method, host without scheme, and path with query, parted by spaces. The
  // space in "x y" has to appear as %20, since signing the raw value would not match the URL that
  // is sent.
  EXPECT_EQ(canonical, "POST backup.us.korvi.example /agent-backup/v1/log?a=1&b=x%20y");
  EXPECT_EQ(request.headers["x-korvi-sign-headers"], "xagentversion");
  EXPECT_EQ(request.headers.count("Cookie"), 1u);
  error.clear();
  Korvi::Http::Request unsigned_request;
  Korvi::Http::signHeader("", unsigned_request, nullptr, &error);
  // rfind with start position 0 can match at the very beginning only, so this is a starts-with
  // test; the text after the prefix is left open.
  EXPECT_EQ(error.rfind("sign failed: ", 0), 0u) << error;
  EXPECT_EQ(unsigned_request.headers.count("x-korvi-signature"), 0u);
  EXPECT_ANY_THROW(Korvi::Http::signHeaderThrowWhenFailed("", unsigned_request, nullptr));
}

// Request and reply lines, the dump of every reply but 200, 201 and 204, and no secret in the log.
TEST_F(ApiChainTest, LogLinesDumpAndMaskedSecrets) {
  connect(7, "agent-token-secret-1");
  Cache::KVService::getInstance().set("id", "session-secret-9");
  // The dump goes by exact codes and not by success: 202 returns normally to the caller and is
  // dumped all the same.
  const struct {
    int status;
    bool dump;
  } cases[] = {{200, false}, {201, false}, {204, false}, {202, true}, {403, true}};
  for (const auto& c : cases) {
    // Created anew in each pass, so the text holds the lines of one send and a dump from an
    // earlier status cannot satisfy this one.
    korvi::testing::LogCapture log;
    cloud().script(CloudStandin::replyRule("/agent-backup/v1/user/info", c.status, "{}"));
    Json::Value body;
    body["password"] = "hunter2-secret";
    // An error reply is logged and dumped before it is raised.
    if (c.status == 403) {
      EXPECT_THROW(api_.send<Korvi::API::GetUserInfo>(body, reply_), Korvi::Http::Forbidden);
    } else {
      api_.send<Korvi::API::GetUserInfo>(body, reply_);
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("send [GET](/agent-backup/v1/user/info)("), std::string::npos) << text;
    EXPECT_NE(text.find("){code: " + std::to_string(c.status) + "}: "), std::string::npos) << text;
    // Compares presence with c.dump, so a dump that appears for 200 fails just as one that is
    // missing for 403.
    EXPECT_EQ(text.find("===>Url: https://backup.us.korvi.example/agent-backup/v1/user/info") != std::string::npos,
              c.dump)
        << c.status;
    // The secrets enter by different routes: token and session as headers, the password in the
    // body. Statuses 202 and 403 matter most here, as their dump shows more of the exchange.
    for (const char* secret : {"agent-token-secret-1", "session-secret-9", "hunter2-secret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
  }
}

TEST_F(ApiChainTest, TokenHarvestOnlyFromAPassingTokensReply) {
  Cache::KVService::getInstance().set("id", "old");
  Json::Value rule = CloudStandin::replyRule("/api/v1/tokens", 200, "{}");
  // The reply header is the source of the new session; the body is an empty object, so the value
  // cannot have come from there.
  rule["headers"]["x-korvi-authorization"] = "fresh";
  cloud().script(rule);
  api_.send<Korvi::API::GetTokens>(Json::Value(Json::objectValue), Json::Value(), reply_);
  std::string id;
  Cache::KVService::getInstance().get("id", id);
  EXPECT_EQ(id, "fresh");

  Json::Value refused = CloudStandin::replyRule("/api/v1/tokens", 401, "{}");
  refused["headers"]["x-korvi-authorization"] = "stolen";
  cloud().script(refused);
  // The 401 also carries a session header. The error has to be raised before the harvest, or a
  // refused reply would replace the working session.
  EXPECT_THROW(api_.send<Korvi::API::GetTokens>(Json::Value(Json::objectValue), Json::Value(), reply_),
               Korvi::Http::Unauthorized);
  Cache::KVService::getInstance().get("id", id);
  EXPECT_EQ(id, "fresh");

  // Under the scope prefix the path is no longer the tokens path: nothing is kept.
  api_.setScopeAPI(true);
  // __send puts /scope in front of the path, so the scripted rule has to name the longer one. The
  // reply passes with 200 and still leaves id at fresh.
  Json::Value scoped = CloudStandin::replyRule("/scope/api/v1/tokens", 200, "{}");
  scoped["headers"]["x-korvi-authorization"] = "scoped";
  cloud().script(scoped);
  api_.send<Korvi::API::GetTokens>(Json::Value(Json::objectValue), Json::Value(), reply_);
  Cache::KVService::getInstance().get("id", id);
  EXPECT_EQ(id, "fresh");
}

}  // namespace

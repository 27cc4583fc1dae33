// The storage-access call and the test accounts against the cloud stand-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/service_agent/test_account.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/retry.h>
#include <tolvkit/transfer_agent/swift_info.h>
#include <tolvkit/transfer_agent/transfer.h>

#include <tolvkit/testing/object_store_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using objstore_test::endsWith;
using objstore_test::kTokenPath;
using objstore_test::ObjectStoreTest;
using testing::CloudStandin;
using testing::raisedMessage;

constexpr char kInternalTokenPath[] = "/umbrixa/backup/internal/v1/storage/token";

using SwiftInfoTest = ObjectStoreTest;

// Makes the call in both forms within one test: first the ordinary request, then the internal one
// once the environment switch is on.
TEST_F(SwiftInfoTest, SignedCallWithSessionOrInternalCall) {
  const SwiftInfo info = getSwiftInfo(account());
  EXPECT_EQ(info.storage_url, cloud().baseUrl() + "/v1/AUTH_123456");
  EXPECT_EQ(info.container, "korvi-test");
  EXPECT_FALSE(info.token.empty());
  const auto normal = cloud().requests(kTokenPath);
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(normal[0]["signature"].asString(), "valid");
  EXPECT_NE(CloudStandin::header(normal[0], "Cookie").find("id=sso-secret-42"), std::string::npos);
  EXPECT_EQ(CloudStandin::header(normal[0], "account"), "acct-1");
  // The count starts at 0 on the first attempt, so it tells retries apart from fresh calls.
  EXPECT_EQ(CloudStandin::header(normal[0], "Umbrixa-Retry-Count"), "0");
  EXPECT_FALSE(CloudStandin::header(normal[0], "Umbrixa-Transaction-Id").empty());

  // Stays in force to the end of the test, so the call below takes the internal path.
  testing::ScopedEnv internal("SWIFT_TOKEN_INTERNAL", "true");
  EXPECT_NE(getSwiftInfo(account()).token, info.token);
  const auto inside = cloud().requests(kInternalTokenPath);
  ASSERT_EQ(inside.size(), 1u);
  // The internal form identifies the account by header alone and must not carry the session
  // cookie.
  EXPECT_FALSE(CloudStandin::hasHeader(inside[0], "Cookie"));
  EXPECT_EQ(CloudStandin::header(inside[0], "account"), "acct-1");
}

TEST_F(SwiftInfoTest, EmptyMembersOfTheReplyAreRefused) {
  for (const char* member : {"storage_url", "container", "token"}) {
    // Built anew on each pass, so the override blanks one member and the message can be matched to
    // it.
    Json::Value settings;
    settings["storage_token_override"] = Json::Value(Json::objectValue);
    settings["storage_token_override"][member] = "";
    cloud().configure(settings);
    const std::string message = raisedMessage<ex::InvalidArgument>([&] { getSwiftInfo(account()); });
    EXPECT_TRUE(endsWith(message, std::string("storage token reply has no ") + member)) << message;
    // ... and so is an agent built on it.
    EXPECT_THROW(TransferAgent::factory(account()), ex::InvalidArgument) << member;
  }
  // This reply leaves container and token out altogether instead of blanking them. An absent
  // member is refused like an empty one, and container is named because it is checked before
  // token.
  cloud().script([] {
    Json::Value r = ObjectStoreTest::rule("GET", kTokenPath);
    r["status"] = 200;
    r["body"] = R"({"storage_url": "http://x"})";
    return r;
  }());
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { getSwiftInfo(account()); }),
                       "storage token reply has no container"));
}

TEST_F(SwiftInfoTest, RefusalsAndRetries) {
  // An empty account id is refused before anything goes out, which the empty log below confirms.
  AuthInfo noId = account();
  noId.accountId.clear();
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { getSwiftInfo(noId); }), "account id is empty"));
  EXPECT_TRUE(cloud().log().empty());

  // Without a session the service refuses, attempt after attempt within the limit.
  AuthInfo noSession = account(1);
  noSession.ssoId.clear();
  EXPECT_THROW(getSwiftInfo(noSession), ex::Unauthorized);
  // The limit counts retries, not attempts: account(1) gives a first attempt and one retry, hence
  // two requests with a single 10-second pause between them.
  EXPECT_EQ(cloud().requests(kTokenPath).size(), 2u);
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10}));

  // A passing failure is retried within the account's limit, under one transaction id.
  cloud().clearLog();
  // The log and the recorded pauses both start afresh, so the counts below belong to this scenario
  // alone.
  clock_.clearSleeps();
  Json::Value busy = ObjectStoreTest::rule("GET", kTokenPath);
  busy["status"] = 503;
  // The scripted 503 meets the first attempt; the second gets the normal answer, so the call
  // succeeds.
  cloud().script(busy);
  EXPECT_NO_THROW(getSwiftInfo(account(1)));
  const auto tries = cloud().requests(kTokenPath);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(CloudStandin::header(tries[1], "Umbrixa-Retry-Count"), "1");
  // Both attempts send the same request object's identity, since the request is built once,
  // outside the retried callback. Building it per attempt would risk a new id each time.
  EXPECT_EQ(CloudStandin::header(tries[0], "Umbrixa-Transaction-Id"),
            CloudStandin::header(tries[1], "Umbrixa-Transaction-Id"));
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10}));
}

// The switch is process-wide and never cleared, so it is set in a child process.
TEST_F(SwiftInfoTest, TheAbortSwitchStopsTheCallBeforeItIsSent) {
  // The exit code tells the outcomes apart: 0 for a Cancel with the expected message and the flag
  // set, 2 for a Cancel that fails either check, 1 when the call returns normally. Using _exit
  // skips static destructors and exit handlers in the child.
  EXPECT_EXIT(
      {
        TransferAgent::enableAborted();
        try {
          getSwiftInfo(account(3));
        } catch (const ex::Cancel& e) {
          ::_exit(endsWith(e.what(), "action is aborted") && gIsServiceTransferAborted.load() ? 0 : 2);
        }
        ::_exit(1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(cloud().requests(kTokenPath).empty());
}

TEST_F(SwiftInfoTest, TestAccountsFromTheEnvironment) {
  {
    // The inner block ends these overrides before the next three are set, so the defaults are
    // tested without values from the surrounding environment.
    testing::ScopedEnv id("KORVI_ACCOUNT_ID", std::nullopt);
    testing::ScopedEnv key("KORVI_PRIVATE_KEY", std::nullopt);
    testing::ScopedEnv sso("KORVI_SSO_ID", std::nullopt);
    const AuthInfo plain = getTestKorviAccount();
    EXPECT_EQ(plain.accountId, TEST_KORVI_ACCOUNT_ID);
    EXPECT_EQ(plain.privateKey, "");
    EXPECT_EQ(plain.ssoId, "");
    EXPECT_EQ(plain.dedupToken, "");
    EXPECT_EQ(plain.flags, 3u);
    EXPECT_EQ(plain.maxRetry, 0);
  }
  testing::ScopedEnv id("KORVI_ACCOUNT_ID", "777");
  testing::ScopedEnv key("KORVI_PRIVATE_KEY", objstore_test::signingKeys().first);
  testing::ScopedEnv sso("KORVI_SSO_ID", "sso");
  const AuthInfo set = getTestKorviAccount();
  EXPECT_EQ(set.accountId, "777");
  EXPECT_EQ(set.privateKey, objstore_test::signingKeys().first);
  EXPECT_EQ(set.ssoId, "sso");

  // Provisioning: an existing repository is fine, any other failure passes.
  Json::Value exists = ObjectStoreTest::rule("POST", "/umbrixa-proxy/backup/internal/v1/repo");
  exists["status"] = 409;
  exists["exception"]["name"] = "tolvkit::exception::FileExist";
  exists["exception"]["error_msg"] = "repository exists";
  // Copied from the 409 rule, so both rules match the same POST and differ in status and exception
  // name.
  Json::Value failing = exists;
  failing["status"] = 500;
  failing["exception"]["name"] = "tolvkit::exception::ServerInternalError";
  Json::Value provisioning;
  provisioning["method"] = "POST";
  // This prefix also covers the /umbrixa-proxy repository path, so the narrower repository rule is
  // scripted ahead of it.
  provisioning["path_prefix"] = "/umbrixa";
  provisioning["times"] = -1;
  provisioning["status"] = 200;
  provisioning["json"] = fmt::to_json(R"({"project_id": "p", "container_name": "c", "cluster": "k", "id": "t"})");
  cloud().script(exists);
  cloud().script(provisioning);
  // The 409 is swallowed and the account is still the one from the environment set above.
  EXPECT_EQ(getTestRepoAuth().accountId, "777");
  EXPECT_EQ(cloud().requests("/umbrixa-proxy/backup/internal/v1/repo").size(), 1u);

  // Without this the earlier 409 and provisioning rules could still answer, and the 500 might not
  // be reached.
  cloud().clearScript();
  cloud().script(failing);
  cloud().script(provisioning);
  EXPECT_THROW(getTestRepoAuth(), ex::ServerInternalError);
}

}  // namespace
}  // namespace tolvkit

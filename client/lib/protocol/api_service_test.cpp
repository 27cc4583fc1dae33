#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/protocol/api_plugins.h>
#include <tolvkit/config/process_env.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/service_url.h>

#include <korvi-daemon/testing/log_capture.h>
#include "api_fixture.h"

namespace {

using korvi::testing::ApiFixture;
using tolvkit::testing::CloudStandin;

// The zone is matched without regard to case, so "EU" and "Tw" find their hosts. An unlisted zone
// such as "jp", and an empty one, fall back to the us hosts. A site value outside the listed ones,
// here 7, gets the production URLs.
TEST(ApiUrlTest, SiteAndZoneTables) {
  struct Case {
    Korvi::Site site;
    const char* zone;
    const char* backup;
    const char* auth;
    const char* key;
  };
  const Case cases[] = {
      {Korvi::Site::Production, "EU", "https://backup.eu.korvi.example", "https://auth.eu.korvi.example",
       "https://encryption-key.eu.korvi.example"},
      {Korvi::Site::Production, "Tw", "https://backup.tw.korvi.example", "https://auth.tw.korvi.example",
       "https://encryption-key.tw.korvi.example"},
      {Korvi::Site::Production, "jp", "https://backup.us.korvi.example", "https://auth.us.korvi.example",
       "https://encryption-key.us.korvi.example"},
      {Korvi::Site::Production, " us", "https://backup.us.korvi.example", "https://auth.us.korvi.example",
       "https://encryption-key.us.korvi.example"},
      {Korvi::Site::Production, "", "https://backup.us.korvi.example", "https://auth.us.korvi.example",
       "https://encryption-key.us.korvi.example"},
      {Korvi::Site::Staging, "eu", "https://backup.eu.staging.korvi.example", "https://auth.eu.staging.korvi.example",
       "https://encryption-key.eu.staging.korvi.example"},
      {static_cast<Korvi::Site>(7), "us", "https://backup.us.korvi.example", "https://auth.us.korvi.example",
       "https://encryption-key.us.korvi.example"},
  };
  for (const Case& c : cases) {
    const Korvi::UrlInfo urls = Korvi::prepareUrlInfo(c.site, c.zone);
    EXPECT_EQ(urls.baseUrl, c.backup) << c.zone;
    EXPECT_EQ(urls.authUrl, c.auth) << c.zone;
    EXPECT_EQ(urls.encryptionKeyUrl, c.key) << c.zone;
  }
}

// The site value is matched with regard to case: "staging" selects Staging, while "Staging" ends
// up as Production. A missing file, a file without the key and an empty value give Production too.
TEST(ApiUrlTest, SiteFromConfiguration) {
  tolvkit::testing::TempDir dir;
  const struct {
    const char* text;  // null: no file
    Korvi::Site site;
  } cases[] = {{nullptr, Korvi::Site::Production},       {"server_site=staging\n", Korvi::Site::Staging},
               {"server_site=dev\n", Korvi::Site::Dev},  {"server_site=Staging\n", Korvi::Site::Production},
               {"other=dev\n", Korvi::Site::Production}, {"server_site=\n", Korvi::Site::Production}};
  int n = 0;
  for (const auto& c : cases) {
    // A new file name for each case keeps an earlier case's text from being read again, and leaves
    // the first case with no file at all.
    const std::string path = dir.file("conf" + std::to_string(n++));
    if (c.text) tolvkit::testing::writeFile(path, c.text);
    EXPECT_EQ(Korvi::getSiteFromConfig(path), c.site) << (c.text ? c.text : "missing");
  }
}

TEST(ApiUrlTest, ZoneDomainUrlAndUpdates) {
  Korvi::APIService api;
  korvi::testing::LogCapture log;
  api.updateBaseUrl(Korvi::prepareUrlInfo(Korvi::Site::Dev, "us"));
  EXPECT_EQ(api.getZone(), "us");
  EXPECT_EQ(api.getKorviDomainUrl("acme"), "https://acme.backup.us.dev.korvi-portal.example");
  api.updateZone("EU");
  EXPECT_EQ(api.getBaseUrl(), "https://backup.eu.dev.korvi.example");
  EXPECT_EQ(api.getEncryptionKeyUrl(), "https://encryption-key.eu.dev.korvi.example");
  EXPECT_TRUE(
      log.contains("update zone: https://backup.eu.dev.korvi.example, https://auth.eu.dev.korvi.example, "
                   "https://encryption-key.eu.dev.korvi.example"))
      << log.text();
  api.updateBaseUrl(Korvi::prepareUrlInfo(Korvi::Site::Production, "tw"));
  // Production hosts carry no site part, so the customer's domain goes straight from the zone to
  // the portal domain, where the Dev case above has "dev" in between.
  EXPECT_EQ(api.getKorviDomainUrl("acme"), "https://acme.backup.tw.korvi-portal.example");
  // Fewer than two dots: no zone, and an update keeps the URLs rather than prefixing them.
  api.updateBaseUrl(Korvi::UrlInfo{"https://localhost", "https://auth", "https://key"});
  EXPECT_EQ(api.getZone(), "");
  api.updateZone("eu");
  EXPECT_EQ(api.getBaseUrl(), "https://localhost");
  EXPECT_TRUE(log.contains("update zone: no zone in https://localhost")) << log.text();
}

// The engine's agents reach the services of the daemon's zone, unless the agent configuration places them itself;
// a URL configured after an earlier share wins too.
TEST(ShareServiceUrlsTest, TheZonesUrlsUnlessTheConfigurationSetsItsOwn) {
  // Declared before the variable that points at it, so the directory is removed only after
  // KORVI_WORKING_SPACE has been put back.
  const tolvkit::testing::TempDir dir;
  const tolvkit::testing::ScopedEnv workingSpace("KORVI_WORKING_SPACE", dir.path());
  // Both URL variables are held without a value, because one inherited from the shell running the
  // test could be mistaken for a URL shared by the code under test.
  const tolvkit::testing::ScopedEnv inheritedService("KORVISERVICE_URL", std::nullopt);
  const tolvkit::testing::ScopedEnv inheritedKey("KORVI_KEY_SERVICE_URL", std::nullopt);
  Korvi::APIService api;
  api.updateBaseUrl(Korvi::prepareUrlInfo(Korvi::Site::Production, "eu"));
  struct Case {
    const char* config;  // nullptr: no configuration file
    const char* service;
    const char* key;
  };
  const Case cases[] = {
      {nullptr, "https://backup.eu.korvi.example", "https://encryption-key.eu.korvi.example"},
      {"pellvault_url=http://127.0.0.1:8080\n", "http://127.0.0.1:8080", "https://encryption-key.eu.korvi.example"},
      {"korvi_key_service_url=http://keys.test\n", "https://backup.eu.korvi.example", "http://keys.test"},
      {"pellvault_url=http://a.test\nkorvi_key_service_url=http://b.test\n", "http://a.test", "http://b.test"},
      {"pellvault_url=\n", "https://backup.eu.korvi.example", "https://encryption-key.eu.korvi.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config == nullptr ? "no file" : c.config);
    // Drops the previous case's configuration. On the first pass there is nothing to remove, which
    // std::filesystem::remove reports by returning false, not by throwing.
    std::filesystem::remove(dir.file("config.txt"));
    if (c.config != nullptr) tolvkit::testing::writeFile(dir.file("config.txt"), c.config);
    Korvi::shareServiceUrls(api);
    EXPECT_EQ(tolvkit::getKorviServiceUrl(), c.service);
    EXPECT_EQ(tolvkit::getKorviKeyServiceUrl(), c.key);
  }
  // Clears what the last share put into the process environment, so that later tests in the same
  // process do not pick it up.
  tolvkit::clearProcessEnv("KORVISERVICE_URL");
  tolvkit::clearProcessEnv("KORVI_KEY_SERVICE_URL");
}

// Gives each test its own APIService. The base set-up has to run first, since wiring relies on
// what the fixture prepares.
class ApiServiceTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    wire(api_);
  }
  Korvi::APIService api_;
  // Receives the replies. Some tests fill it with "untouched" beforehand to see whether a send
  // wrote to it.
  Json::Value reply_;
};

// What each typed operation puts on the wire.
TEST_F(ApiServiceTest, OperationsOnTheWire) {
  struct Case {
    // A function rather than an enum value, because the operation is a template argument and has
    // to be fixed at compile time in each row. The lambdas take auto parameters, which is why the
    // calls need the "template" keyword.
    std::function<void(Korvi::APIService&, Json::Value&)> send;
    const char* path;
    const char* query;
    // Just the listed headers are compared; others on the request do not fail the row.
    std::vector<std::pair<const char*, const char*>> headers;
    const char* body;  // null: none sent
  };
  // Starts from an object value, so an empty list gives {} and not a JSON null. Operations sent
  // with {} show their defaults: the upgrade query becomes "platform_type=0&os_version=" and the
  // base-object query "device_id=0".
  auto params = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value p(Json::objectValue);
    for (const auto& [name, value] : members) p[name] = value;
    return p;
  };
  // Every row passes this same body. A row that expects none therefore proves that the operation
  // drops it, not that the caller left it out.
  Json::Value body;
  body["k"] = "v";
  const Case cases[] = {
      {[&](auto& a, auto& r) {
         // A parameter used in the path does not appear again in the query: result_id 17 ends the
         // path, and device_id alone is left for the query.
         a.template send<Korvi::API::GetRunningTaskResult>(params({{"result_id", 17}, {"device_id", 5}}), body, r);
       },
       "/agent-backup/v1/agent/running-task/result/17",
       "device_id=5",
       {},
       nullptr},
      {[&](auto& a, auto& r) {
         // Without result_id the placeholder becomes empty and the path keeps its trailing slash.
         // The optional version_id joins the query because it is given here.
         a.template send<Korvi::API::GetRunningTaskResult>(params({{"device_id", 5}, {"version_id", 9}}), body, r);
       },
       "/agent-backup/v1/agent/running-task/result/",
       "device_id=5&version_id=9",
       {},
       nullptr},
      {[&](auto& a, auto& r) {
         a.template send<Korvi::API::GetRestoreDevices>(params({{"platform_type", 2}}), body, r);
       },
       "/image-restore/v1/device/2",
       "",
       {},
       nullptr},
      {[&](auto& a, auto& r) { a.template send<Korvi::API::GetUpgradeInfo>(params({}), body, r); },
       "/agent-api/v1/upgrade-info",
       "platform_type=0&os_version=",
       {},
       nullptr},
      {[&](auto& a, auto& r) {
         a.template send<Korvi::API::PreviewBackupPolicy>(
             params({{"device_uuid", "u"}, {"os_version", "14.1"}, {"platform_type", 3}}), body, r);
       },
       "/agent-backup/v1/backup-policy/preview",
       "device_uuid=u&os_version=14.1&platform_type=3",
       {},
       nullptr},
      {[&](auto& a, auto& r) {
         a.template send<Korvi::API::GetBackupPolicy>(params({{"device_id", 77}}), body, r);
       },
       "/agent-backup/v1/device/77/backup-policy",
       "",
       {},
       nullptr},
      {[&](auto& a, auto& r) { a.template send<Korvi::API::GetBaseObject>(params({}), body, r); },
       "/agent-backup/v1/backup/base-object",
       "device_id=0",
       {},
       nullptr},
      {[&](auto& a, auto& r) {
         // The three machine identifiers travel as headers and leave the query empty, while the
         // body is sent as compact JSON.
         a.template send<Korvi::API::PullEvents>(params({{"mac_address", "m"}, {"bios_uuid", "b"}, {"disk_uuid", "d"}}),
                                                 body, r);
       },
       "/agent-backup/v2/event",
       "",
       {{"XAgentMacAddress", "m"}, {"XAgentBiosUuid", "b"}, {"XAgentDiskUuid", "d"}},
       R"({"k":"v"})"},
      {[&](auto& a, auto& r) {
         // The parameters are split: four go to the query in a fixed order, the public key goes to
         // a header, and device_name fills two headers with the same value.
         a.template send<Korvi::API::Auth>(params({{"redirect_url", "r"},
                                                   {"access_token_method", "m"},
                                                   {"show_success_page", "1"},
                                                   {"prompt", "p"},
                                                   {"public_key", "PK"},
                                                   {"device_name", "mac"}}),
                                           body, r);
       },
       "/api/v2/auth",
       "redirect_url=r&access_token_method=m&show_success_page=1&prompt=p",
       {{"X-Korvi-Public-Key", "PK"}, {"X-Korvi-Host-Name", "mac"}, {"X-Korvi-Device-Name", "mac"}},
       nullptr},
      {[&](auto& a, auto& r) {
         // The token is expected in a header, and the empty query shows that it does not appear in
         // the URL.
         a.template send<Korvi::API::GetTokens>(params({{"token", "once"}}), body, r);
       },
       "/api/v1/tokens",
       "",
       {{"X-Korvi-Token", "once"}},
       nullptr},
      {[&](auto& a, auto& r) {
         a.template send<Korvi::API::AuthFork>(params({{"device_id", 8}}), body, r);
       },
       "/agent-backup/v1/device/8/authfork",
       "",
       {},
       R"({"k":"v"})"},
      {[&](auto& a, auto& r) { a.template send<Korvi::API::BackupStart>(body, r); },
       "/agent-backup/v1/backup/start",
       "",
       {},
       R"({"k":"v"})"},
  };
  for (const Case& c : cases) {
    // Emptied before each send so that the request looked up below belongs to this row, as two
    // rows may share an operation.
    cloud().clearLog();
    c.send(api_, reply_);
    const Json::Value r = only(c.path);
    EXPECT_EQ(r["query"].asString(), c.query) << c.path;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(CloudStandin::header(r, name), value) << name;
    if (c.body) {
      EXPECT_EQ(r["body"].asString(), c.body) << c.path;
    } else if (r["method"].asString() == "GET") {
      // A GET must arrive with length 0 even though the caller handed in a body.
      EXPECT_EQ(r["body_length"].asInt(), 0) << c.path;
    }
  }
}

// Logout goes to the auth host, but its redirect_url is built from the backup URL, so a zone
// change has to reach both. The Host check compares only the beginning, which leaves room for a
// port after the name.
TEST_F(ApiServiceTest, LogoutRedirectFollowsTheZone) {
  api_.updateZone("eu");
  api_.send<Korvi::API::Logout>(Json::Value(), reply_);
  const Json::Value r = only("/api/v1/logout");
  EXPECT_EQ(CloudStandin::header(r, "Host").rfind("auth.eu.korvi.example", 0), 0u);
  EXPECT_EQ(r["query"].asString(), "redirect_url=https://backup.eu.korvi.example");
}

TEST_F(ApiServiceTest, ScopePrefixOnEveryNonEmptyPath) {
  api_.setScopeAPI(true);
  api_.send<Korvi::API::GetUserInfo>(Json::Value(), reply_);
  EXPECT_EQ(only("/scope/agent-backup/v1/user/info")["signature"].asString(), "valid");
  // The scope flag also comes from settings at initialisation.
  Cache::KVService::getInstance().set("auth_fork", "1");
  // Created and wired after the setting is stored, because the flag is picked up during
  // initialisation. A service wired earlier would not show it.
  Korvi::APIService fresh;
  wire(fresh);
  EXPECT_TRUE(fresh.scopeAPI());
}

TEST_F(ApiServiceTest, DownloadIntoAFileAndUploadToTheStore) {
  tolvkit::testing::TempDir dir;
  Json::Value params;
  // The whole address goes into base_url and the path stays empty, which is the case the scope
  // prefix has to leave alone.
  params["base_url"] = "https://backup.us.korvi.example/agent-backup/v1/user/info";
  params["download_location"] = dir.file("got");
  api_.setScopeAPI(true);  // no path, so no prefix
  // A marker value: finding null afterwards proves that the send reset the reply, since the
  // content went to the file.
  reply_ = "untouched";
  api_.send<Korvi::API::DownloadFile>(params, Json::Value(), reply_);
  EXPECT_TRUE(reply_.isNull());
  EXPECT_NE(tolvkit::testing::readFile(dir.file("got")).find("GetUserInfo"), std::string::npos);
  api_.setScopeAPI(false);

  // The upload goes to the object store with the storage token the backup service hands out.
  Korvi::Http::Request tokenRequest;
  // A hand-built request goes through the untyped send, which returns the whole response instead
  // of filling a JSON reply.
  tokenRequest.base_url = api_.getBaseUrl();
  tokenRequest.path = "/umbrixa/backup/v1/storage/token";
  Korvi::Http::Response storage;
  api_.send(tokenRequest, storage);
  // Stops the test here, since the upload below needs the token, the store's URL and the container
  // from this answer.
  ASSERT_TRUE(storage.data["token"].isString()) << storage.data.toStyledString();
  tolvkit::testing::writeFile(dir.file("up"), "bundle bytes");
  Json::Value upload;
  upload["base_url"] = storage.data["storage_url"];
  upload["path"] = "/" + storage.data["container"].asString() + "/debug/bundle.tar.gz";
  upload["upload_file"] = dir.file("up");
  upload["swift_token"] = storage.data["token"];
  api_.send<Korvi::API::UploadFile>(upload, Json::Value(), reply_);
  // The log is kept in a local value because r refers into it. The upload was sent last, after the
  // download and the token request, so its entry is the last one.
  const Json::Value log = cloud().log();
  const Json::Value& r = log[log.size() - 1];
  EXPECT_EQ(r["method"].asString(), "PUT");
  EXPECT_EQ(r["status"].asInt(), 201) << r.toStyledString();
  EXPECT_EQ(r["body"].asString(), "bundle bytes");
  EXPECT_EQ(CloudStandin::header(r, "X-Auth-Token"), storage.data["token"].asString());
}

// A JSON string where an object of parameters is expected must fail while the request is being
// built, and the empty log shows that nothing was sent.
TEST_F(ApiServiceTest, BadParamsThrowBeforeSending) {
  EXPECT_ANY_THROW(api_.send<Korvi::API::UpdateDevice>(Json::Value("text"), Json::Value(), reply_));
  EXPECT_EQ(cloud().log().size(), 0u);
}

// Sender failures become transport exceptions after the error line.
TEST_F(ApiServiceTest, TransportFailures) {
  korvi::testing::LogCapture log;
  // Never initialised, so it has no sender to use. That must surface as a ConnectionError, the
  // same class as an unreachable host.
  Korvi::APIService unready;
  EXPECT_THROW(unready.send<Korvi::API::GetUserInfo>(Json::Value(), reply_), Korvi::Http::ConnectionError);

  auto* untrusting = new Korvi::Http::CurlSender(0, {200});
  untrusting->setConnectTo({cloud().connectTo("backup.us.korvi.example")});
  Korvi::APIService strict;
  strict.initialize(Korvi::prepareRequestService(untrusting, Korvi::APIUser::Agent),
                    Korvi::prepareUrlInfo(Korvi::Site::Production, "us"));
  // A try block instead of EXPECT_THROW, because the message and the error parameters of the
  // exception are checked as well.
  try {
    strict.send<Korvi::API::GetUserInfo>(Json::Value(), reply_);
    ADD_FAILURE() << "no exception";
  } catch (const Korvi::Http::VerifyPeerCertificate& e) {
    EXPECT_STREQ(e.what(), "verify peer certificate failed");
    EXPECT_EQ(e.getErrorParams()["path"].asString(), "/agent-backup/v1/user/info");
  }

  auto* impatient = sender();
  // The limits must run out while the scripted stall still holds the answer back, or the send
  // would succeed and no timeout would be raised.
  impatient->setTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  Korvi::APIService slow;
  slow.initialize(Korvi::prepareRequestService(impatient, Korvi::APIUser::Agent),
                  Korvi::prepareUrlInfo(Korvi::Site::Production, "us"));
  Json::Value stall;
  stall["path"] = "/agent-backup/v1/user/info";
  stall["stall"] = 2;
  cloud().script(stall);
  EXPECT_THROW(slow.send<Korvi::API::GetUserInfo>(Json::Value(), reply_), Korvi::Http::OperationTimedout);
  EXPECT_TRUE(log.contains("failed to send request: ")) << log.text();
}

TEST(ApiRetryRulesTest, PredicatesByExactClass) {
  using Korvi::Http::Exception;
  // The two predicates are not opposites. Server errors, connection errors and timeouts ask for a
  // retry and the listed client errors forbid one, but a certificate failure, a ResponseError and
  // the plain base class satisfy neither. Code that calls one of them cannot infer the other. The
  // shared pointers keep each object's real class, which a copy into the base type would lose.
  const struct {
    std::shared_ptr<Exception> e;
    bool retry;
    bool noRetry;
  } cases[] = {
      {std::make_shared<Korvi::Http::InternalServerError>("x"), true, false},
      {std::make_shared<Korvi::Http::BadGateway>("x"), true, false},
      {std::make_shared<Korvi::Http::ServiceUnavailable>("x"), true, false},
      {std::make_shared<Korvi::Http::GatewayTimeout>("x"), true, false},
      {std::make_shared<Korvi::Http::ConnectionError>("x"), true, false},
      {std::make_shared<Korvi::Http::OperationTimedout>("x"), true, false},
      {std::make_shared<Korvi::Http::BadRequest>("x"), false, true},
      {std::make_shared<Korvi::Http::Unauthorized>("x"), false, true},
      {std::make_shared<Korvi::Http::Forbidden>("x"), false, true},
      {std::make_shared<Korvi::Http::NotFound>("x"), false, true},
      {std::make_shared<Korvi::Http::MethodNotAllow>("x"), false, true},
      {std::make_shared<Korvi::Http::Conflict>("x"), false, true},
      {std::make_shared<Korvi::Http::NotImplement>("x"), false, true},
      {std::make_shared<Korvi::Http::VerifyPeerCertificate>("x"), false, false},
      {std::make_shared<Korvi::Http::ResponseError>("x"), false, false},
      {std::make_shared<Exception>("x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Korvi::httpExceptionShouldRetry(*c.e), c.retry) << c.e->getExceptionName();
    EXPECT_EQ(Korvi::httpExceptionShouldNotRetry(*c.e), c.noRetry) << c.e->getExceptionName();
  }
}

// Retries go through the process's facade, with no pause between attempts.
class ApiSendRetryTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    wire(*Korvi::APIService::getInstance());
  }
  size_t sent() { return cloud().requests(kPath).size(); }
  static constexpr const char* kPath = "/agent-backup/v1/user/info";
  Json::Value reply_;
  // Must stay above installed_, which holds on to it: members are built in this order and
  // destroyed in reverse, so the clock outlives its installation.
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(ApiSendRetryTest, AttemptsByOutcome) {
  // Nine scripted 503 replies use up nine attempts; the tenth, the last one allowed, gets the
  // normal answer.
  cloud().script(CloudStandin::replyRule(kPath, 503, "{}", 9));
  Korvi::sendRetry<Korvi::API::GetUserInfo>(Json::Value(), reply_, 10);
  EXPECT_EQ(sent(), 10u);
  EXPECT_EQ(reply_["operation"].asString(), "GetUserInfo");

  // A rule with count -1 does not run out, so the 503 case uses all 10 attempts. A 404 ends after
  // one request. The 403 whose body names a service and error code is raised as DeviceRemoved
  // instead of a plain Forbidden, also after one. An attempt count of 0 still sends once.
  const struct {
    Json::Value rule;
    int attempts;
    const char* raised;
    size_t requests;
  } cases[] = {
      {CloudStandin::replyRule(kPath, 503, "{}", -1), 10, "Korvi::Http::ServiceUnavailable", 10},
      {CloudStandin::replyRule(kPath, 404, "{}", -1), 10, "Korvi::Http::NotFound", 1},
      {CloudStandin::replyRule(kPath, 403, R"({"service":"bkp-srv","error_code":28673,"error_desc":"gone"})", -1), 10,
       "Korvi::Agent::DeviceRemoved", 1},
      {CloudStandin::replyRule(kPath, 503, "{}", -1), 0, "Korvi::Http::ServiceUnavailable", 1},
  };
  for (const auto& c : cases) {
    // The previous rule has no end and would go on answering, and its requests would be added to
    // this case's count.
    cloud().clearScript();
    cloud().clearLog();
    cloud().script(c.rule);
    reply_ = "untouched";
    try {
      Korvi::sendRetry<Korvi::API::GetUserInfo>(Json::Value(), reply_, c.attempts);
      ADD_FAILURE() << "no exception for " << c.raised;
    } catch (const tolvkit::exception::Exception& e) {
      EXPECT_EQ(e.getExceptionName(), c.raised);
    }
    EXPECT_EQ(sent(), c.requests) << c.raised;
    // A call that fails for good leaves the caller's reply as it was, even after ten attempts.
    EXPECT_EQ(reply_.asString(), "untouched");
  }
  // The recording clock would list every pause asked for, and this covers all the runs above.
  EXPECT_TRUE(clock_.sleptMicros().empty());
}

TEST_F(ApiSendRetryTest, CertificateFailureIsNotRetried) {
  auto* untrusting = new Korvi::Http::CurlSender(0, {200});
  untrusting->setConnectTo({cloud().connectTo("backup.us.korvi.example")});
  // Replaces the sender that SetUp gave the shared instance. The next test of this fixture wires
  // it again.
  Korvi::APIService::getInstance()->initialize(Korvi::prepareRequestService(untrusting, Korvi::APIUser::Agent),
                                               Korvi::prepareUrlInfo(Korvi::Site::Production, "us"));
  EXPECT_THROW(Korvi::sendRetry<Korvi::API::GetUserInfo>(Json::Value(), reply_, 10),
               Korvi::Http::VerifyPeerCertificate);
  // The handshake fails before any request reaches the log.
  EXPECT_EQ(sent(), 0u);
}

// Zone changes wait for the sends in flight; no send and no reader sees a half-changed set.
TEST_F(ApiServiceTest, ThreadsUpdateZoneAmidSends) {
  // Four threads make six sends each while the main thread changes the zone twenty times,
  // alternating between eu and us.
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      // Each thread needs its own reply; writing to the fixture's reply_ from four threads would
      // be a data race.
      Json::Value reply;
      for (int n = 0; n < 6; ++n) {
        try {
          api_.send<Korvi::API::GetUserInfo>(Json::Value(), reply);
        } catch (const std::exception&) {
          // An exception leaving a thread's function would end the process, so it is counted and
          // checked after the join.
          ++failures;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      // The two reads are separate calls and a zone change may fall between them, so each URL is
      // checked by itself and the zones are not compared with each other.
      const std::string base = api_.getBaseUrl();
      const std::string key = api_.getEncryptionKeyUrl();
      if (base != "https://backup.us.korvi.example" && base != "https://backup.eu.korvi.example") ++failures;
      if (key.find("encryption-key.") != 0 && key.find("https://encryption-key.") != 0) ++failures;
    }
  });
  for (int n = 0; n < 20; ++n) api_.updateZone(n % 2 ? "us" : "eu");
  for (auto& t : senders) t.join();
  // Set only after the senders have finished, so the reader overlaps all of them, and before its
  // join, which would otherwise wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // Each request must have gone to one of the two complete host names, whichever zone was current
  // when it was sent.
  for (const Json::Value& r : cloud().requests("/agent-backup/v1/user/info")) {
    const std::string host = CloudStandin::header(r, "Host");
    EXPECT_TRUE(host.rfind("backup.us.korvi.example", 0) == 0 || host.rfind("backup.eu.korvi.example", 0) == 0) << host;
  }
}

}  // namespace

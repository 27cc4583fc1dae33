#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <json/value.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/utility/crypto.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace {

using Korvi::Http::CurlSender;
using Korvi::Http::Method;
using Korvi::Http::Request;
using Korvi::Http::Response;
using tolvkit::testing::CloudStandin;

constexpr const char* kBackupHost = "backup.us.korvi.test";
constexpr const char* kOtherHost = "other.korvi.test";
const std::string kBackupUrl = std::string("https://") + kBackupHost;

// One stand-in for the suite, emptied before each test; its certificate names the test hosts.
class CurlSenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RestClient::init();
    CloudStandin::Options options;
    options.certHosts = {"127.0.0.1", kBackupHost, kOtherHost};
    cloud_ = new CloudStandin(options);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
  }

  static CloudStandin& cloud() { return *cloud_; }

  static std::unique_ptr<CurlSender> sender(int attempts = 0) {
    auto s = std::make_unique<CurlSender>(attempts, std::vector<Korvi::Http::Code>{200});
    s->setCAPath(cloud_->caFile());
    s->setConnectTo({cloud_->connectTo(kBackupHost), cloud_->connectTo(kOtherHost)});
    return s;
  }

  static Request request(Method method, const std::string& path) {
    Request r;
    r.base_url = kBackupUrl;
    r.path = path;
    r.method = method;
    return r;
  }

  // The one logged request to `path`.
  static Json::Value only(const std::string& path) {
    const std::vector<Json::Value> found = cloud_->requests(path);
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? Json::Value() : found[0];
  }

  tolvkit::testing::TempDir dir_;

 private:
  static CloudStandin* cloud_;
};

CloudStandin* CurlSenderTest::cloud_ = nullptr;

TEST_F(CurlSenderTest, ReplyBodies) {
  const struct {
    int status;
    std::string body;
    int result;
    std::string data;  // compact JSON of Response::data afterwards
  } cases[] = {
      {500, R"({"name":"x"})", 0, R"({"name":"x"})"},
      {200, "[1,2]", 0, "[1,2]"},
      {204, "", 0, R"({"kept":true})"},
  };
  for (const auto& c : cases) {
    cloud().script(CloudStandin::replyRule("/agent-backup/v1/log", c.status, c.body));
    Response response;
    response.data["kept"] = true;
    std::string error;
    EXPECT_EQ(sender()->send(request(Method::POST, "/agent-backup/v1/log"), response, &error), c.result) << error;
    EXPECT_EQ(response.code, c.status);
    EXPECT_EQ(Korvi::Http::payloadText(response.data), c.data);
    EXPECT_GT(response.total_time, 0.0);
  }

  cloud().script(CloudStandin::replyRule("/agent-backup/v1/log", 502, "<html>bad gateway</html>"));
  Response response;
  std::string error;
  EXPECT_EQ(sender()->send(request(Method::POST, "/agent-backup/v1/log"), response, &error), -4);
  EXPECT_EQ(response.code, 502);
  EXPECT_EQ(error.rfind("Failed to parse server response: '<html>bad gateway</html>', err: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Failed to parse server response: '<html>bad gateway</html>', err: ").size());
}

TEST_F(CurlSenderTest, TransportFailures) {
  std::string error;
  Response response;
  response.code = 77;

  // A CA that did not sign the server's certificate.
  CloudStandin stranger;
  auto wrongCa = sender();
  wrongCa->setCAPath(stranger.caFile());
  EXPECT_EQ(wrongCa->send(request(Method::GET, "/agent-api/v1/upgrade-info"), response, &error), -2) << error;
  EXPECT_EQ(response.code, 77);

  const int closed = tolvkit::testing::unusedLoopbackPort();
  Request refused = request(Method::GET, "/x");
  refused.base_url = "https://127.0.0.1:" + std::to_string(closed);
  refused.queries = {{"n", "1"}, {"token", "0123456789abcdef"}};
  EXPECT_EQ(sender()->send(refused, response, &error), -1);
  EXPECT_EQ(error.rfind("curl easy perform failed: ", 0), 0u) << error;
  EXPECT_NE(error.find("(7) with url https://127.0.0.1:" + std::to_string(closed) + "/x?n=1&token="), std::string::npos)
      << error;
  EXPECT_EQ(error.find("0123456789abcdef"), std::string::npos) << error;
  EXPECT_EQ(response.code, 77);

  Json::Value stall;
  stall["path"] = "/agent-api/v1/upgrade-info";
  stall["stall"] = 3;
  cloud().script(stall);
  auto impatient = sender();
  impatient->setTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  EXPECT_EQ(impatient->send(request(Method::GET, "/agent-api/v1/upgrade-info"), response, &error), -3) << error;

  auto aborting = sender();
  aborting->setProcessCallback([](void*, int64_t, int64_t, int64_t, int64_t) { return -1; });
  EXPECT_EQ(aborting->send(request(Method::GET, "/agent-api/v1/upgrade-info"), response, &error), -1) << error;
  auto throwing = sender();
  throwing->setProcessCallback([](void*, int64_t, int64_t, int64_t, int64_t) -> int { throw std::bad_alloc(); });
  EXPECT_EQ(throwing->send(request(Method::GET, "/agent-api/v1/upgrade-info"), response, &error), -1) << error;
  auto passing = sender();
  passing->setProcessCallback([](void*, int64_t, int64_t, int64_t, int64_t) { return 0; });
  EXPECT_EQ(passing->send(request(Method::GET, "/agent-api/v1/upgrade-info"), response, &error), 0) << error;
  EXPECT_EQ(response.code, 200);
}

// The daemon's standard error is its log's last resort: libcurl's meter must never be drawn there.
TEST_F(CurlSenderTest, AProgressCallbackNeverDrawsLibcurlsMeter) {
  auto s = sender();
  s->setProcessCallback([](void*, int64_t, int64_t, int64_t, int64_t) { return CURL_PROGRESSFUNC_CONTINUE; });
  Response response;
  std::string error;
  ::testing::internal::CaptureStderr();
  const int rc = s->send(request(Method::GET, "/agent-api/v1/upgrade-info"), response, &error);
  const std::string drawn = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0) << error;
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(drawn, "");
}

TEST_F(CurlSenderTest, UnusableFilesFailBeforeAnyTraffic) {
  const struct {
    std::string download;
    std::string upload;
    std::string text;
  } cases[] = {
      {dir_.file("missing/out"), "", "Failed to open file, path: " + dir_.file("missing/out")},
      {"", dir_.file("absent"), "failed to stat " + dir_.file("absent")},
  };
  for (const auto& c : cases) {
    Request r = request(Method::PUT, "/agent-backup/v1/log");
    r.download_location = c.download;
    r.upload_file = c.upload;
    Response response;
    std::string error;
    EXPECT_EQ(sender()->send(r, response, &error), -1);
    EXPECT_EQ(error, c.text);
  }
  EXPECT_EQ(cloud().log().size(), 0u);
}

TEST_F(CurlSenderTest, UnreadableUploadFailsInsteadOfWaitingForTheTimeOut) {
  auto s = sender();
  s->setTimeouts(std::chrono::seconds(20), std::chrono::seconds(20));
  Request r = request(Method::POST, "/agent-backup/v1/log");
  r.upload_file = dir_.path();  // examines and opens, but reading fails
  Response response;
  std::string error;
  EXPECT_EQ(s->send(r, response, &error), -1) << error;
}

TEST_F(CurlSenderTest, WhatGoesOnTheWire) {
  auto s = sender();
  Response response;
  std::string error;

  Request get = request(Method::GET, "/agent-backup/v1/agent/running-task");
  get.payload["never"] = "sent";
  get.cookies = {{"b", "2"}, {"a", "1"}};
  get.headers = {{"XAgentVersion", "3"}, {"X-Korvi-Token", ""}};
  ASSERT_EQ(s->send(get, response, &error), 0) << error;
  EXPECT_EQ(response.data["operation"].asString(), "GetRunningTasks");
  Json::Value logged = only("/agent-backup/v1/agent/running-task");
  EXPECT_EQ(logged["body_length"].asInt(), 0);
  EXPECT_EQ(logged["method"].asString(), "GET");
  EXPECT_EQ(CloudStandin::header(logged, "Cookie"), "a=1;b=2;");
  EXPECT_EQ(CloudStandin::header(logged, "XAgentVersion"), "3");
  EXPECT_TRUE(CloudStandin::hasHeader(logged, "X-Korvi-Token")) << "an empty header value is still sent";
  EXPECT_EQ(CloudStandin::header(logged, "X-Korvi-Token"), "");
  EXPECT_EQ(CloudStandin::header(logged, "Host"), kBackupHost);

  const struct {
    Method method;
    std::string path;
    std::string raw;
    std::string body;
  } bodies[] = {
      {Method::POST, "/agent-backup/v1/backup/start", "", "null"},
      {Method::DELETE, "/agent-backup/v1/event", "", "null"},
      {Method::PATCH, "/agent-backup/v1/event/web-ui", "{\"raw\": 1}", "{\"raw\": 1}"},
  };
  for (const auto& b : bodies) {
    Request r = request(b.method, b.path);
    r.raw_body = b.raw;
    ASSERT_EQ(s->send(r, response, &error), 0) << error;
    logged = only(b.path);
    EXPECT_EQ(logged["method"].asString(), Korvi::Http::getHttpMethodString(b.method));
    EXPECT_EQ(logged["body"].asString(), b.body);
  }

  for (const Json::Value& record : cloud().log()) {
    EXPECT_EQ(CloudStandin::header(record, "Accept"), "application/json");
    EXPECT_EQ(CloudStandin::header(record, "Content-Type"), "application/json");
    EXPECT_EQ(CloudStandin::header(record, "charsets"), "utf-8");
  }
}

TEST_F(CurlSenderTest, UploadFileIsTheBodyWhateverTheMethod) {
  tolvkit::testing::writeFile(dir_.file("up"), "file body");
  for (const Method method : {Method::GET, Method::POST, Method::PUT}) {
    cloud().clearLog();
    Request r = request(method, "/echo");
    r.upload_file = dir_.file("up");
    r.payload["ignored"] = true;
    Response response;
    std::string error;
    ASSERT_EQ(sender()->send(r, response, &error), 0) << error;
    const Json::Value logged = only("/echo");
    EXPECT_EQ(logged["method"].asString(), Korvi::Http::getHttpMethodString(method));
    EXPECT_EQ(logged["body"].asString(), "file body");
  }
}

TEST_F(CurlSenderTest, LargeUploadStreamsFromTheFile) {
  const off_t size = off_t{100} << 20;
  const std::string path = dir_.file("large");
  {
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  Request r = request(Method::POST, "/agent-backup/v1/log");
  r.upload_file = path;
  Response response;
  std::string error;
  ASSERT_EQ(sender()->send(r, response, &error), 0) << error;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(only("/agent-backup/v1/log")["body_length"].asInt64(), size);
  // Loose: holding the body whole would raise the peak by 100 MiB (ru_maxrss is in KiB here).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024);
}

TEST_F(CurlSenderTest, QueriesArePercentEncoded) {
  Request r = request(Method::GET, "/echo");
  r.queries = {{"q", "a b&c=d"}, {"url", "https://x.test/y:1"}, {"id", "5"}, {"id", "6"}, {"n?", "é"}};
  EXPECT_EQ(Korvi::Http::requestUrl(r),
            kBackupUrl + "/echo?q=a%20b%26c%3Dd&url=https://x.test/y:1&id=5&id=6&n%3F=%C3%A9");
  Response response;
  std::string error;
  ASSERT_EQ(sender()->send(r, response, &error), 0) << error;
  const Json::Value logged = only("/echo");
  EXPECT_EQ(logged["query_params"]["q"][0].asString(), "a b&c=d");
  EXPECT_EQ(logged["query_params"]["id"].size(), 2u);
  EXPECT_FALSE(logged["query_params"].isMember("c"));
}

TEST_F(CurlSenderTest, DownloadWritesTheBodyAlsoForErrors) {
  cloud().script(CloudStandin::replyRule("/files/a", 404, "not here"));
  Request r = request(Method::GET, "/files/a");
  r.download_location = dir_.file("a");
  Response response;
  response.data["kept"] = 1;
  std::string error;
  ASSERT_EQ(sender()->send(r, response, &error), 0) << error;
  EXPECT_EQ(response.code, 404);
  EXPECT_EQ(response.data["kept"].asInt(), 1);
  EXPECT_EQ(tolvkit::testing::readFile(dir_.file("a")), "not here");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link at the last component is refused; its target stays as it was.
  tolvkit::testing::writeFile(dir_.file("target"), "precious");
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("link").c_str()), 0);
  r.download_location = dir_.file("link");
  EXPECT_EQ(sender()->send(r, response, &error), -1);
  EXPECT_EQ(error, "Failed to open file, path: " + dir_.file("link"));
  EXPECT_EQ(tolvkit::testing::readFile(dir_.file("target")), "precious");
}

TEST_F(CurlSenderTest, ReplyHeadersAndCookies) {
  Json::Value rule = CloudStandin::replyRule("/agent-backup/v1/user/info", 200, "{}");
  rule["headers"]["X-Korvi-Authorization"] = "tok";
  rule["headers"]["X-Time"] = "a: b: c";
  rule["headers"]["Set-Cookie"] = "sid=abc; Path=/";
  cloud().script(rule);
  Response response;
  response.headers["stale"] = "x";
  response.cookies = {"stale"};
  std::string error;
  ASSERT_EQ(sender()->send(request(Method::GET, "/agent-backup/v1/user/info"), response, &error), 0) << error;
  EXPECT_EQ(response.headers["x-korvi-authorization"], "tok");
  EXPECT_EQ(response.headers["x-time"], "a: b: c");
  EXPECT_EQ(response.headers.count("stale"), 0u);
  ASSERT_EQ(response.cookies.size(), 1u);
  EXPECT_NE(response.cookies[0].find("\tsid\tabc"), std::string::npos) << response.cookies[0];

  // After a redirect the last reply's values win; names only the first reply had stay.
  ASSERT_EQ(sender()->send(request(Method::GET, "/redirect/chain/2"), response, &error), 0) << error;
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.headers["x-hop"], "end");
  EXPECT_EQ(response.headers["x-same"], "redirect");
  EXPECT_EQ(response.data["chain"].asString(), "end");
}

TEST_F(CurlSenderTest, RedirectPolicy) {
  auto s = sender();
  Response response;
  std::string error;
  Request r = request(Method::GET, "/redirect/same");
  r.queries = {{"to", "/echo/same"}};
  r.headers = {{"XAgentToken", "agent"},
               {"x-korvi-signature", "sig"},
               {"X-Korvi-Sign-Headers", "xagenttoken"},
               {"x-korvi-authorization", "session"},
               {"XAgentVersion", "3"}};
  r.cookies = {{"id", "session"}};
  ASSERT_EQ(s->send(r, response, &error), 0) << error;
  Json::Value hop = only("/echo/same");
  EXPECT_EQ(CloudStandin::header(hop, "XAgentToken"), "agent");
  EXPECT_EQ(CloudStandin::header(hop, "Cookie"), "id=session;");
  EXPECT_EQ(CloudStandin::header(hop, "x-korvi-authorization"), "session");

  r.path = "/redirect/host";
  r.queries = {{"host", kOtherHost}, {"to", "/echo/other"}};
  ASSERT_EQ(s->send(r, response, &error), 0) << error;
  hop = only("/echo/other");
  EXPECT_EQ(CloudStandin::header(hop, "Host"), kOtherHost);
  for (const char* gone :
       {"XAgentToken", "x-korvi-signature", "x-korvi-sign-headers", "x-korvi-authorization", "Cookie"}) {
    EXPECT_FALSE(CloudStandin::hasHeader(hop, gone)) << gone;
  }
  EXPECT_EQ(CloudStandin::header(hop, "XAgentVersion"), "3");

  // After a POST, 302 goes on as a GET without body; 307 keeps method and body.
  for (const auto& [status, method, body] : {std::tuple<int, const char*, const char*>{302, "GET", ""},
                                             std::tuple<int, const char*, const char*>{307, "POST", "{\"k\":1}"}}) {
    cloud().clearLog();
    Request post = request(Method::POST, "/redirect/same");
    post.queries = {{"to", "/echo/post"}, {"status", std::to_string(status)}};
    post.payload["k"] = 1;
    ASSERT_EQ(s->send(post, response, &error), 0) << error;
    hop = only("/echo/post");
    EXPECT_EQ(hop["method"].asString(), method) << status;
    EXPECT_EQ(hop["body"].asString(), body) << status;
  }

  cloud().clearLog();
  r.path = "/redirect/plain";
  r.queries = {{"to", "/echo/plain"}};
  EXPECT_EQ(s->send(r, response, &error), -1);
  EXPECT_NE(error.find("(1) with url http://"), std::string::npos) << error;
  EXPECT_EQ(cloud().log().size(), 1u);

  r.queries.clear();
  r.path = "/redirect/chain/5";
  EXPECT_EQ(s->send(r, response, &error), 0) << error;
  r.path = "/redirect/chain/6";
  EXPECT_EQ(s->send(r, response, &error), -1);
  EXPECT_NE(error.find("(47)"), std::string::npos) << error;
}

TEST_F(CurlSenderTest, RetryPrintsAndPausesBetweenAttempts) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  cloud().script(CloudStandin::replyRule("/agent-backup/v1/log", 503, "{}", -1));
  Response response;
  std::string error;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sender(3)->sendRetry(request(Method::POST, "/agent-backup/v1/log"), response, &error), -1);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string line = "Retry http request: " + kBackupUrl + "/agent-backup/v1/log\n";
  EXPECT_EQ(printed, line + line + line);
  EXPECT_EQ(cloud().requests("/agent-backup/v1/log").size(), 3u);
  EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>{1, 1}));

  cloud().clearScript();
  cloud().clearLog();
  clock.clearSleeps();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sender(3)->sendRetry(request(Method::POST, "/agent-backup/v1/log"), response, &error), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cloud().requests("/agent-backup/v1/log").size(), 1u);
  EXPECT_TRUE(clock.sleptSeconds().empty());
}

TEST_F(CurlSenderTest, ConvenienceSends) {
  auto s = sender();
  std::string error;
  EXPECT_EQ(s->Post(kBackupUrl, "/agent-backup/v1/log", "", {}, {}, &error), nullptr);
  EXPECT_EQ(s->Put(kBackupUrl, "/agent-backup/v1/log", "{bad", {}, {}, &error), nullptr);
  EXPECT_EQ(cloud().log().size(), 0u);

  auto posted = s->Post(kBackupUrl, "/agent-backup/v1/log", R"({"a": [1]})", {{"H", "v"}}, {}, &error);
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->code, 200);
  EXPECT_EQ(posted->data["operation"].asString(), "UploadLog");
  const Json::Value logged = only("/agent-backup/v1/log");
  EXPECT_EQ(logged["body"].asString(), R"({"a":[1]})");
  EXPECT_EQ(CloudStandin::header(logged, "H"), "v");

  auto got = s->Get(kBackupUrl, "/echo", {{"k", "v w"}}, {}, {}, &error);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data["target"].asString(), "/echo?k=v%20w");
}

TEST_F(CurlSenderTest, DigestVerdictInTheLog) {
  Request r = request(Method::POST, "/agent-backup/v1/log");
  r.payload["n"] = 1;
  const struct {
    std::string digest;
    const char* verdict;
  } cases[] = {{"", "absent"},
               {AgentBackup::Utility::Crypto::SHA256(Korvi::Http::payloadText(r.payload)), "valid"},
               {"00", "invalid"}};
  for (const auto& c : cases) {
    cloud().clearLog();
    r.headers.clear();
    if (!c.digest.empty()) r.headers["x-korvi-digest"] = c.digest;
    Response response;
    std::string error;
    ASSERT_EQ(sender()->send(r, response, &error), 0) << error;
    EXPECT_EQ(only("/agent-backup/v1/log")["digest"].asString(), c.verdict);
  }
}

// The service verifies a signature over the on-wire URL, with the sender's own "charsets" unsigned.
TEST_F(CurlSenderTest, SignedOnWireTextVerifies) {
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  cloud().addPublicKey(publicKey);
  Request r = request(Method::PATCH, "/agent-backup/v1/event/web-ui");
  r.queries = {{"q", "a b&c"}, {"url", "https://x.test/y"}};
  r.headers = {{"XAgentVersion", "3"}};
  const std::string url = Korvi::Http::requestUrl(r);
  const auto [names, signature] = KorviTolvern::Crypto::SignMessage(
      privateKey, KorviTolvern::Crypto::Message{"PATCH", kBackupHost, url.substr(kBackupUrl.size()), r.headers});
  r.headers["x-korvi-sign-headers"] = names;
  r.headers["x-korvi-signature"] = signature;
  Response response;
  std::string error;
  ASSERT_EQ(sender()->send(r, response, &error), 0) << error;
  const Json::Value logged = only("/agent-backup/v1/event/web-ui");
  EXPECT_EQ(logged["signature"].asString(), "valid") << logged["signature_detail"].asString();
}

}  // namespace

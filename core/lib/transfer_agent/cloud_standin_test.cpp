// What the cloud stand-in promises the transfer-layer tests, checked through the REST
// connection: the storage-token and repository calls, the Swift object store with its
// tokens and listings, and the faults that change a normal reply.
#include <gtest/gtest.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/transfer_response.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using RestClient::Connection;
using RestClient::Request;
using RestClient::Response;
using tolvkit::testing::CloudStandin;

class CloudStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RestClient::init(), 0);
    const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
    cloud_.addPublicKey(publicKey);
    service_.SetCAInfoFilePath(cloud_.caFile());
    service_.SetKorviPrivateKey(privateKey);
  }

  Json::Value storageToken(const std::string& path = "/umbrixa/backup/v1/storage/token") {
    Request request;
    request.path = path;
    const Response reply = service_.get(request);
    tolvkit::checkTransferResponse(service_.GetInfo(), reply);
    return tolvkit::fmt::to_json(reply.body);
  }

  // A connection to the object store with a fresh token.
  std::unique_ptr<Connection> store() {
    const Json::Value info = storageToken();
    token_ = info["token"].asString();
    container_ = "/" + info["container"].asString();
    auto conn = std::make_unique<Connection>(info["storage_url"].asString());
    conn->SetCAInfoFilePath(cloud_.caFile());
    return conn;
  }

  Request object(const std::string& name, const std::string& body = "") {
    Request request;
    request.path = container_ + "/" + name;
    request.body = body;
    request.headers["X-Auth-Token"] = token_;
    return request;
  }

  CloudStandin cloud_;
  Connection service_{cloud_.baseUrl()};
  std::string token_;
  std::string container_;
};

TEST_F(CloudStandinTest, StorageTokenAndRepositoryCalls) {
  const Json::Value info = storageToken();
  EXPECT_EQ(info["storage_url"].asString(), cloud_.baseUrl() + "/v1/AUTH_123456");
  EXPECT_EQ(info["container"].asString(), "korvi-test");
  EXPECT_FALSE(info["token"].asString().empty());
  EXPECT_NE(storageToken("/umbrixa/backup/internal/v1/storage/token")["token"], info["token"]);

  Json::Value settings;
  settings["storage_token_override"]["container"] = "";
  cloud_.configure(settings);
  EXPECT_EQ(storageToken()["container"].asString(), "");

  Request repo;
  repo.path = "/umbrixa-proxy/backup/internal/v1/repo";
  repo.body = R"({"project_id": "p", "container_name": "c", "cluster": "k"})";
  const Response created = service_.post(repo);
  EXPECT_EQ(created.code, 200) << created.body;
  EXPECT_THROW(tolvkit::checkTransferResponse(service_.GetInfo(), service_.post(repo)), tolvkit::exception::FileExist);
  repo.body = R"({"project_id": "p"})";
  EXPECT_THROW(tolvkit::checkTransferResponse(service_.GetInfo(), service_.post(repo)),
               tolvkit::exception::server::InvalidArgument);
}

TEST_F(CloudStandinTest, ObjectsWithTokensRangesAndDeletion) {
  auto conn = store();
  Response put = conn->put(object("dir/a%20b.1", "hello world"));
  ASSERT_EQ(put.code, 201) << put.body;
  EXPECT_EQ(put.header("etag"), "5eb63bbbe01eeed093cb22bb8f5acdc3");  // MD5
  EXPECT_NE(put.header("last-modified").find(" GMT"), std::string::npos);
  EXPECT_EQ(conn->put(object("empty")).code, 201);

  const Response head = conn->head(object("dir/a%20b.1"));
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.header("Content-Length"), "11");
  EXPECT_EQ(head.header("Etag"), put.header("Etag"));

  Request range = object("dir/a%20b.1");
  range.headers["Range"] = "bytes=6-10";
  const Response part = conn->get(range);
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "world");
  EXPECT_EQ(part.header("Content-Range"), "bytes 6-10/11");
  range.headers["Range"] = "bytes=11-20";
  EXPECT_EQ(conn->get(range).code, 416);
  EXPECT_EQ(conn->get(object("empty")).body, "");

  EXPECT_EQ(conn->del(object("dir/a%20b.1")).code, 204);
  const Response again = conn->del(object("dir/a%20b.1"));
  EXPECT_THROW(tolvkit::checkTransferResponse(conn->GetInfo(), again), tolvkit::exception::NotFound);

  // The log of one path, its escape kept as sent.
  std::vector<std::string> methods;
  for (const Json::Value& record : cloud_.requests("/v1/AUTH_123456" + container_ + "/dir/a%20b.1")) {
    methods.push_back(record["method"].asString());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "HEAD", "GET", "GET", "DELETE", "DELETE"}));
  EXPECT_TRUE(cloud_.requests("/v1/AUTH_123456" + container_ + "/dir/a b.1").empty());

  Request noToken = object("empty");
  noToken.headers.clear();
  EXPECT_EQ(conn->get(noToken).code, 401);
  cloud_.expireTokens();
  EXPECT_EQ(conn->get(object("empty")).code, 401);
}

// The log read without bodies keeps every record and its body's length, and leaves out only the body itself.
TEST_F(CloudStandinTest, TheLogLeavesTheBodiesOutWhenAsked) {
  auto conn = store();
  const std::string body(100 << 10, 'b');
  ASSERT_EQ(conn->put(object("big", body)).code, 201);
  ASSERT_EQ(conn->get(object("big")).body, body);
  const Json::Value whole = cloud_.log();
  const Json::Value lean = cloud_.logWithoutBodies();
  ASSERT_EQ(lean.size(), whole.size());
  ASSERT_GE(whole.size(), 2u);
  for (Json::ArrayIndex i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(whole[i]["method"].asString() + " " + whole[i]["path"].asString());
    EXPECT_FALSE(lean[i].isMember("body"));
    EXPECT_EQ(lean[i]["seq"], whole[i]["seq"]);
    EXPECT_EQ(lean[i]["method"], whole[i]["method"]);
    EXPECT_EQ(lean[i]["body_length"], whole[i]["body_length"]);
  }
  const Json::Value& put = whole[whole.size() - 2];
  EXPECT_EQ(put["method"].asString(), "PUT");
  EXPECT_EQ(put["body_length"].asUInt64(), body.size());
  EXPECT_EQ(put["body"].asString().size(), 64u << 10);
}

// The log keeps the newest requests within its bounds of records and body bytes, whatever came before: its totals
// still count every request and uploaded byte since it was cleared, and a poll that fell behind is told so.
TEST_F(CloudStandinTest, TheLogStaysBoundedWhileItsTotalsCountEveryRequest) {
  cloud_.configure(tolvkit::fmt::to_json(R"({"log_records": 10, "log_body_bytes": 150000})"));
  auto conn = store();
  const uint64_t before = cloud_.logTotals().requests;  // the storage token's
  const std::string prefix = "/v1/AUTH_123456" + container_ + "/";
  uint64_t uploaded = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string body(static_cast<size_t>(1000 * (i + 1)), 'u');
    ASSERT_EQ(conn->put(object("o" + std::to_string(i), body)).code, 201);
    ASSERT_EQ(conn->head(object("o" + std::to_string(i))).code, 200);
    uploaded += body.size();
  }
  // The bodies' bound: the last three uploads (38, 39 and 40 KB) and the heads from o36's on.
  const Json::Value log = cloud_.log();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0u]["method"].asString() + " " + log[0u]["path"].asString(), "HEAD " + prefix + "o36");
  EXPECT_EQ(log[6u]["method"].asString() + " " + log[6u]["path"].asString(), "HEAD " + prefix + "o39");
  const CloudStandin::LogTotals totals = cloud_.logTotals();
  EXPECT_EQ(totals.requests, before + 80);
  EXPECT_EQ(totals.dropped, before + 73);
  EXPECT_EQ(totals.lastSeq, log[6u]["seq"].asUInt64());
  EXPECT_EQ(totals.droppedThrough, log[0u]["seq"].asUInt64() - 1);
  EXPECT_EQ(totals.uploadedBytes, uploaded);
  EXPECT_EQ(totals.putBytes, uploaded);

  // A poll that goes on from a record the log still holds takes what came after it; one from further back is told.
  const uint64_t held = log[1u]["seq"].asUInt64();  // o37's upload
  const CloudStandin::LogRead last = cloud_.logSince(held, prefix + "o39");
  ASSERT_EQ(last.records.size(), 2u);
  EXPECT_EQ(last.records[0]["method"].asString(), "PUT");
  EXPECT_EQ(last.through, totals.lastSeq);
  EXPECT_EQ(cloud_.logSince(held).records.size(), 5u);
  EXPECT_EQ(cloud_.logSince(totals.droppedThrough).records.size(), 7u);
  EXPECT_THROW(cloud_.logSince(totals.droppedThrough - 1), std::runtime_error);
  // A count of one route's requests is told that some went.
  EXPECT_THROW(cloud_.requests(prefix + "o39"), std::runtime_error);

  // The records' bound: requests without bodies.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(conn->head(object("o0")).code, 200);
  const Json::Value heads = cloud_.logWithoutBodies();
  EXPECT_EQ(heads.size(), 10u);
  for (const Json::Value& record : heads) EXPECT_EQ(record["path"].asString(), prefix + "o0");
  EXPECT_EQ(cloud_.logTotals().requests, before + 92);
  EXPECT_EQ(cloud_.logTotals().uploadedBytes, uploaded);

  // Cleared, the totals start again with the next request.
  cloud_.clearLog();
  ASSERT_EQ(conn->put(object("last", "12345")).code, 201);
  const CloudStandin::LogTotals fresh = cloud_.logTotals();
  EXPECT_EQ(fresh.requests, 1u);
  EXPECT_EQ(fresh.dropped, 0u);
  EXPECT_EQ(fresh.uploadedBytes, 5u);
  EXPECT_EQ(cloud_.logSince(0).records.size(), 1u);
  EXPECT_EQ(cloud_.requests(prefix + "last").size(), 1u);
  EXPECT_THROW(cloud_.configure(tolvkit::fmt::to_json(R"({"log_records": -1})")), std::runtime_error);
}

// A body is kept as a file of its own, not in the stand-in's memory, and read back from it in pieces:
// whole, and in ranges that cross the 1 MiB pieces; replacing or deleting the object removes its file.
TEST_F(CloudStandinTest, ObjectBodiesAreFilesReadBackInPieces) {
  const auto files = [&] {
    std::vector<uintmax_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(cloud_.dataFolder())) {
      sizes.push_back(entry.file_size());
    }
    return sizes;
  };
  auto conn = store();
  std::string body(3 * (1u << 20) + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  const Response put = conn->put(object("big", body));
  ASSERT_EQ(put.code, 201) << put.body;
  EXPECT_EQ(put.header("etag"), tolvkit::getMD5Hex(body));
  EXPECT_EQ(files(), std::vector<uintmax_t>{body.size()});

  EXPECT_EQ(conn->get(object("big")).body, body);
  struct Case {
    uint64_t first, last;
  };
  for (const Case c : {Case{0, 0}, Case{(1u << 20) - 5, (2u << 20) + 5}, Case{1, body.size() - 1}}) {
    Request range = object("big");
    range.headers["Range"] = "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last);
    const Response part = conn->get(range);
    EXPECT_EQ(part.code, 206);
    EXPECT_EQ(part.body, body.substr(c.first, c.last + 1 - c.first)) << c.first << "-" << c.last;
  }

  Json::Value truncated;
  truncated["method"] = "GET";
  truncated["path_prefix"] = "/v1/";
  truncated["truncate_body"] = 1000;
  cloud_.script(truncated);
  EXPECT_EQ(conn->get(object("big")).code, 18);  // partial file: 1000 bytes of the announced length

  ASSERT_EQ(conn->put(object("big", "small")).code, 201);
  EXPECT_EQ(files(), std::vector<uintmax_t>{5});
  EXPECT_EQ(conn->get(object("big")).body, "small");
  EXPECT_EQ(conn->del(object("big")).code, 204);
  EXPECT_TRUE(files().empty());
}

TEST_F(CloudStandinTest, ListingsPageWithMarkerPrefixAndDelimiter) {
  auto conn = store();
  for (const char* name : {"a/b/x.1", "a/b/x.2", "a/b/sub/y", "a/b/z.3", "a/c", "top"}) {
    ASSERT_EQ(conn->put(object(name, name)).code, 201);
  }
  Json::Value settings;
  settings["listing_page_size"] = 2;
  cloud_.configure(settings);

  Request list;
  list.path = container_ + "/";
  list.headers["X-Auth-Token"] = token_;
  list.query = {{"format", "json"}, {"delimiter", "/"}, {"prefix", "a/b/"}};
  std::vector<std::string> seen;
  for (int page = 0; page < 10; ++page) {
    const Json::Value entries = tolvkit::fmt::to_json(conn->get(list).body);
    if (entries.empty()) break;
    EXPECT_LE(entries.size(), 2u);
    for (const Json::Value& e : entries) {
      seen.push_back(e.isMember("subdir") ? "dir:" + e["subdir"].asString() : e["name"].asString());
      if (e.isMember("name")) {
        EXPECT_EQ(e["bytes"].asUInt64(), e["name"].asString().size());
        EXPECT_EQ(e["last_modified"].asString().size(), 26u);  // 2026-01-02T03:04:05.123456
      }
      list.query["marker"] = e.isMember("subdir") ? e["subdir"].asString() : e["name"].asString();
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"dir:a/b/sub/", "a/b/x.1", "a/b/x.2", "a/b/z.3"}));
}

TEST_F(CloudStandinTest, FaultsChangeNormalReplies) {
  auto conn = store();
  Json::Value wrongTag;
  wrongTag["method"] = "PUT";
  wrongTag["path_prefix"] = "/v1/";
  wrongTag["etag"] = "00000000000000000000000000000000";
  cloud_.script(wrongTag);
  EXPECT_EQ(conn->put(object("o", "data")).header("ETag"), "00000000000000000000000000000000");

  Request sentTag = object("p", "data");
  sentTag.headers["ETag"] = "not the md5";
  EXPECT_EQ(conn->put(sentTag).code, 422);

  Json::Value truncate;
  truncate["method"] = "GET";
  truncate["path_prefix"] = "/v1/";
  truncate["truncate_body"] = 2;
  cloud_.script(truncate);
  EXPECT_EQ(conn->get(object("o")).code, 18);  // partial file
  EXPECT_EQ(conn->get(object("o")).body, "data");

  const Json::Value state = cloud_.scriptState();
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0]["hits"].asInt(), 1);
  EXPECT_EQ(state[1]["remaining"].asInt(), 0);
  const Json::Value log = cloud_.log();
  EXPECT_EQ(log[log.size() - 2]["fault"].asString(), state[1]["id"].asString());
}

// A held reply waits for its rule's release, however long the test takes in between; clearing
// the rules lets what they hold go too, and an unknown rule cannot be released.
TEST_F(CloudStandinTest, HeldRepliesWaitForTheirRelease) {
  auto conn = store();
  ASSERT_EQ(conn->put(object("o", "data")).code, 201);
  Json::Value hold;
  hold["method"] = "GET";
  hold["path_prefix"] = "/v1/";
  hold["hold"] = true;
  hold["times"] = 2;
  const std::string id = cloud_.script(hold);

  const auto heldGet = [&](std::atomic<bool>& answered, Response& reply) {
    return std::thread([&, request = object("o")] {
      Connection own(conn->GetInfo().baseUrl);
      own.SetCAInfoFilePath(cloud_.caFile());
      reply = own.get(request);
      answered = true;
    });
  };
  const auto awaitLogged = [&](size_t gets) {
    for (int i = 0; i < 2000; ++i) {
      size_t seen = 0;
      for (const Json::Value& r : cloud_.log()) seen += r["method"] == "GET";
      if (seen >= gets) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  std::atomic<bool> answered{false};
  Response reply;
  std::thread get = heldGet(answered, reply);
  awaitLogged(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
  cloud_.release(id);
  get.join();
  EXPECT_EQ(reply.body, "data");

  // Once released, the rule's next match goes at once.
  EXPECT_EQ(conn->get(object("o")).body, "data");
  EXPECT_EQ(cloud_.scriptState()[0]["remaining"].asInt(), 0);

  cloud_.script(hold);
  std::atomic<bool> clearedAnswered{false};
  Response cleared;
  std::thread second = heldGet(clearedAnswered, cleared);
  awaitLogged(3);
  cloud_.clearScript();
  second.join();
  EXPECT_EQ(cleared.body, "data");

  EXPECT_THROW(cloud_.release("no-such-rule"), std::runtime_error);
}

// A rule with "after" sleeps until a request its "after" names arrives, so a reply can change once
// the client made a call: the request that wakes it is answered as before, and a sleeping rule
// placed first lets the rules behind it answer meanwhile.
TEST_F(CloudStandinTest, RulesWithAfterAnswerOnlyOnceTheirWakingRequestArrived) {
  Json::Value changed = CloudStandin::replyRule("/echo/list", 200, "new", -1);
  changed["after"]["method"] = "POST";
  changed["after"]["path"] = "/echo/resume";
  const std::string changedId = cloud_.script(changed);
  cloud_.script(CloudStandin::replyRule("/echo/list", 200, "old", -1));
  Json::Value self = CloudStandin::replyRule("/echo/self", 202, "second", -1);
  self["after"]["path"] = "/echo/self";
  cloud_.script(self);

  const auto call = [this](const std::string& method, const std::string& path) {
    Request request;
    request.path = path;
    return method == "GET" ? service_.get(request) : service_.post(request);
  };
  EXPECT_EQ(call("GET", "/echo/list").body, "old");
  call("GET", "/echo/resume");  // another method does not wake it
  EXPECT_EQ(call("GET", "/echo/list").body, "old");
  EXPECT_FALSE(cloud_.scriptState()[0]["awake"].asBool());
  const Response resume = call("POST", "/echo/resume");
  EXPECT_EQ(resume.code, 200);
  EXPECT_NE(resume.body, "new");
  EXPECT_EQ(call("GET", "/echo/list").body, "new");
  EXPECT_EQ(call("GET", "/echo/list").body, "new");

  const Response first = call("GET", "/echo/self");
  EXPECT_EQ(first.code, 200);
  EXPECT_NE(first.body, "second");
  EXPECT_EQ(call("GET", "/echo/self").body, "second");

  const Json::Value state = cloud_.scriptState();
  EXPECT_EQ(state[0]["id"].asString(), changedId);
  EXPECT_TRUE(state[0]["awake"].asBool());
  EXPECT_EQ(state[0]["hits"].asInt(), 2);
  EXPECT_EQ(state[1]["hits"].asInt(), 2);
}

// The browser half of the sign-in: the page that Auth's "redirect_to" names sends the test account back to
// the desktop app's address with a token that GetTokens then accepts.
TEST_F(CloudStandinTest, SignInPageSendsTheAccountBackToTheAppWithATokenGetTokensTakes) {
  const auto signIn = [this](const char* redirect, const char* user) {
    Request request;
    request.path = "/login";
    if (redirect) request.query.emplace("redirect_url", redirect);
    if (user) request.query.emplace("login_user", user);
    return service_.get(request);
  };
  EXPECT_EQ(signIn("korvibackup://korvibackupprotocol", "ana").code, 404) << "no account in this zone yet";

  cloud_.control("POST", "account",
                 tolvkit::fmt::to_json(R"({"sign_in_token": "tok-1", "user": {"login_user": "ana"}})"));
  Request auth;
  auth.path = "/api/v2/auth";
  auth.query.emplace("redirect_url", "korvibackup://korvibackupprotocol");
  auth.headers["X-Korvi-Public-Key"] =
      tolvkit::toBase64(KorviTolvern::Crypto::GenerateRSAKey().second, tolvkit::Base64Mode::Standard);
  const Response named = service_.get(auth);
  ASSERT_EQ(named.code, 200) << named.body;
  const std::string page = tolvkit::fmt::to_json(named.body)["redirect_to"].asString();
  const std::string pagePath = page.substr(page.find("/login"));
  EXPECT_EQ(pagePath, "/login?redirect_url=korvibackup://korvibackupprotocol");

  struct Case {
    const char* redirect;
    const char* user;
    int code;
    std::string location;  // "" for none
  };
  const Case cases[] = {
      {"korvibackup://korvibackupprotocol", "ana", 302, "korvibackup://korvibackupprotocol?access_token=tok-1"},
      {"korvibackup://korvibackupprotocol", nullptr, 200, ""},
      {"korvibackup://korvibackupprotocol", "bob", 403, ""},
      {"https://elsewhere.example/cb", "ana", 400, ""},
      {nullptr, "ana", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.redirect ? c.redirect : "-") + " " + (c.user ? c.user : "-"));
    const Response reply = signIn(c.redirect, c.user);
    EXPECT_EQ(reply.code, c.code);
    const std::string* location = reply.findHeader("Location");
    EXPECT_EQ(location ? *location : "", c.location);
  }
  // The form a browser shows sends the user name back to the same page.
  const Response form = signIn("korvibackup://korvibackupprotocol", nullptr);
  EXPECT_NE(form.body.find(R"(action="/login")"), std::string::npos);
  EXPECT_NE(form.body.find(R"(name="login_user")"), std::string::npos);

  const auto tokens = [this](const std::string& token) {
    Request request;
    request.path = "/api/v1/tokens";
    request.headers["X-Korvi-Token"] = token;
    return service_.get(request);
  };
  const Response accepted = tokens("tok-1");
  EXPECT_EQ(accepted.code, 200);
  EXPECT_NE(accepted.findHeader("x-korvi-authorization"), nullptr);
  EXPECT_EQ(tokens("tok-2").code, 401);
}

// The account's policy as the service gives it: the preview before a registration and the device's list after it
// name one policy, with its schedule and scope, unless a test sets them apart.
TEST_F(CloudStandinTest, PolicyPreviewAndTheDevicesPoliciesNameTheAccountsOnePolicy) {
  const auto preview = [this] {
    Request request;
    request.path = "/agent-backup/v1/backup-policy/preview";
    request.query.emplace("device_uuid", "D-1");
    request.query.emplace("os_version", "14.1");
    request.query.emplace("platform_type", "2");
    return service_.get(request);
  };
  const auto devicePolicies = [this] {
    Request request;
    request.path = "/agent-backup/v1/device/1001/backup-policy";
    const Response reply = service_.get(request);
    EXPECT_EQ(reply.code, 200) << reply.body;
    return tolvkit::fmt::to_json(reply.body)["data"]["backup_policys"];
  };
  struct Case {
    const char* name;
    const char* policies;  // the account's policy members, JSON
    int previewCode;
    const char* previewName;  // "" when the preview answers no policy
    std::vector<std::string> deviceNames;
  };
  const Case cases[] = {
      {"none set", "{}", 200, "Entire device, nightly", {"Entire device, nightly"}},
      {"the device's only",
       R"({"policies": [{"policy_id": 7, "policy_name": "Entire Mac"}]})",
       200,
       "Entire Mac",
       {"Entire Mac"}},
      {"the default only",
       R"({"default_policy": {"policy_id": 8, "policy_name": "Laptops"}})",
       200,
       "Laptops",
       {"Laptops"}},
      {"set apart",
       R"({"default_policy": {"policy_name": "New"}, "policies": [{"policy_name": "Old"}]})",
       200,
       "New",
       {"Old"}},
      {"no default", R"({"default_policy": null})", 400, "", {}},
      {"no policy of the device", R"({"policies": []})", 200, "Entire device, nightly", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.control("DELETE", "account");
    cloud_.control("POST", "account", tolvkit::fmt::to_json(c.policies));
    const Response previewed = preview();
    EXPECT_EQ(previewed.code, c.previewCode) << previewed.body;
    if (c.previewCode == 200) {
      EXPECT_EQ(tolvkit::fmt::to_json(previewed.body)["data"]["policy_name"].asString(), c.previewName);
    }
    std::vector<std::string> names;
    for (const Json::Value& policy : devicePolicies()) names.push_back(policy["policy_name"].asString());
    EXPECT_EQ(names, c.deviceNames);
  }

  // The default policy a person sees in the summary and the popup: a schedule with its time and days, and a scope.
  cloud_.control("DELETE", "account");
  cloud_.control("POST", "account", Json::Value(Json::objectValue));
  const Json::Value policy = tolvkit::fmt::to_json(preview().body)["data"];
  EXPECT_EQ(policy, devicePolicies()[0]);
  EXPECT_EQ(policy["schedule_setting_type"], 2);
  const Json::Value& time = policy["sched_content"]["time"];
  EXPECT_EQ(time["start_by"], 1);
  EXPECT_EQ(time["run_hour"], 23);
  EXPECT_EQ(time["run_weekday"].size(), 7u);
  EXPECT_EQ(policy["source_type"], 1);
  EXPECT_EQ(policy["enable_backup_external"], false);
}

// The service takes a run's outcome as the device reports it at the finish: a failed or cancelled run is never
// answered complete.
TEST_F(CloudStandinTest, BackupFinishAnswersTheOutcomeTheDeviceReported) {
  cloud_.control("POST", "account", Json::Value(Json::objectValue));
  const auto finish = [this](const std::string& body) {
    Request request;
    request.path = "/agent-backup/v1/backup/finish";
    request.body = body;
    return service_.post(request);
  };
  for (const int status : {2, 3, 4, 5}) {
    SCOPED_TRACE(status);
    const Response reply =
        finish(R"({"client_status": )" + std::to_string(status) + R"(, "device_id": 1001, "version_id": 3})");
    ASSERT_EQ(reply.code, 200) << reply.body;
    EXPECT_EQ(tolvkit::fmt::to_json(reply.body)["data"]["backup_status"], status);
  }
  for (const char* body : {R"({"device_id": 1001})", R"({"client_status": "4"})", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(finish(body).code, 400);
  }
}

// A benchmark waits for the account's keys before it starts its clock; placeholders need no waiting.
TEST_F(CloudStandinTest, AccountKeysCanBeAwaitedBeforeTheFirstKeyRequest) {
  EXPECT_FALSE(cloud_.control("GET", "keys/account")["real"].asBool()) << "no password set: placeholders";

  Json::Value settings;
  settings["key_password"] = "pw";
  settings["key_iteration"] = 1000;
  cloud_.configure(settings);
  EXPECT_TRUE(cloud_.control("GET", "keys/account")["real"].asBool());

  Request request;
  request.path = "/api/v2/accounts/pre-verify";
  request.headers["x-korvi-authorization"] = "session-1";
  const Response reply = service_.get(request);
  ASSERT_EQ(reply.code, 200) << reply.body;
  const Json::Value body = tolvkit::fmt::to_json(reply.body);
  EXPECT_EQ(body["key_iteration"].asInt(), 1000);
  EXPECT_NE(body["salt"].asString(), "c2FsdA==") << "the real keys answer, not the placeholder";
}

// Real keys take seconds to make: an instance keeps them in its key folder, the next instance takes them from there,
// and an unreadable kept key is made again.
TEST(CloudStandinKeyFolderTest, TheNextInstanceTakesTheKeptKeys) {
  ASSERT_EQ(RestClient::init(), 0);
  const tolvkit::testing::TempDir dir;
  const std::string folder = dir.file("keys");
  const std::string kept = folder + "/rsa-4096.pem";
  const auto signingKeys = KorviTolvern::Crypto::GenerateRSAKey();
  const std::string privateKey = signingKeys.first;
  CloudStandin::Options options;
  options.keyFolder = folder;
  options.publicKeys = {signingKeys.second};
  // The repository's public key as a new instance on the folder answers it.
  const auto repositoryKey = [&] {
    CloudStandin cloud(options);
    Json::Value settings;
    settings["key_password"] = "pw";
    cloud.configure(settings);
    Connection service(cloud.baseUrl());
    service.SetCAInfoFilePath(cloud.caFile());
    service.SetKorviPrivateKey(privateKey);
    Request request;
    request.path = "/umbrixa/backup/v1/key/publickey";
    const Response reply = service.get(request);
    EXPECT_EQ(reply.code, 200) << reply.body;
    return tolvkit::fmt::to_json(reply.body)["key"].asString();
  };

  const std::string first = repositoryKey();
  EXPECT_NE(first.find("BEGIN PUBLIC KEY"), std::string::npos) << first;
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string keptBytes = tolvkit::testing::readFile(kept);
  EXPECT_EQ(repositoryKey(), first) << "the next instance answers the kept key";
  EXPECT_EQ(tolvkit::testing::readFile(kept), keptBytes);

  tolvkit::testing::writeFile(kept, "not a key");
  const std::string remade = repositoryKey();
  EXPECT_NE(remade, first);
  EXPECT_NE(tolvkit::testing::readFile(kept), "not a key") << "the new key is kept in its place";
  EXPECT_EQ(repositoryKey(), remade);
}

// An instance on a kept folder leaves what it stored and knows to the next one there: the objects (one deleted stays
// gone, a new body does not take an old one's file), the settings, the account, the backup task a token names, the
// signing keys. A state file that does not read is set aside and the instance starts empty.
TEST(CloudStandinKeptFolderTest, TheNextInstanceTakesOverObjectsAndMemory) {
  ASSERT_EQ(RestClient::init(), 0);
  const tolvkit::testing::TempDir dir;
  CloudStandin::Options options;
  options.keptFolder = dir.file("kept");
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  struct Instance {
    explicit Instance(const CloudStandin::Options& options, const std::string& privateKey)
        : cloud(options), service(cloud.baseUrl()) {
      service.SetCAInfoFilePath(cloud.caFile());
      service.SetKorviPrivateKey(privateKey);
    }
    Response call(const std::string& method, const std::string& path, const std::string& body = "") {
      Request request;
      request.path = path;
      request.body = body;
      return method == "GET" ? service.get(request) : service.post(request);
    }
    // The object store with a fresh token; `name` with `body` when given, else read.
    Response object(const std::string& method, const std::string& name, const std::string& body = "") {
      const Json::Value info = tolvkit::fmt::to_json(call("GET", "/umbrixa/backup/v1/storage/token").body);
      Connection store(info["storage_url"].asString());
      store.SetCAInfoFilePath(cloud.caFile());
      Request request;
      request.path = "/" + info["container"].asString() + "/" + name;
      request.body = body;
      request.headers["X-Auth-Token"] = info["token"].asString();
      if (method == "PUT") return store.put(request);
      if (method == "DELETE") return store.del(request);
      return store.get(request);
    }
    CloudStandin cloud;
    Connection service;
  };
  constexpr const char* kTask = "/umbrixa-proxy/backup/internal/v1/task";
  constexpr const char* kTaskToken = "/umbrixa-proxy/backup/v1/task/token?target_id=t1&identifier=i1";
  std::string token;
  {
    options.publicKeys = {publicKey};
    Instance first(options, privateKey);
    Json::Value settings;
    settings["account_id"] = "4242";
    first.cloud.configure(settings);
    first.cloud.control("POST", "account", tolvkit::fmt::to_json(R"({"user": {"login_user": "kept"}})"));
    ASSERT_EQ(first.call("POST", kTask, R"({"action": "backup", "target_id": "t1", "identifier": "i1"})").code, 200);
    token = tolvkit::fmt::to_json(first.call("GET", kTaskToken).body)["token"].asString();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(first.object("PUT", "kept-object", "kept body").code, 201);
    ASSERT_EQ(first.object("PUT", "deleted-object", "gone").code, 201);
    ASSERT_EQ(first.object("DELETE", "deleted-object").code, 204);
  }
  options.publicKeys.clear();  // the kept state brings the signing key along
  {
    Instance second(options, privateKey);
    EXPECT_EQ(second.cloud.configure(Json::Value(Json::objectValue))["account_id"].asString(), "4242");
    EXPECT_EQ(second.cloud.control("GET", "account")["user"]["login_user"].asString(), "kept");
    const Response task = second.call("GET", kTaskToken);
    ASSERT_EQ(task.code, 200) << task.body;
    EXPECT_EQ(tolvkit::fmt::to_json(task.body)["token"].asString(), token);
    ASSERT_EQ(second.object("PUT", "new-object", "new body").code, 201);
    EXPECT_EQ(second.object("GET", "kept-object").body, "kept body");
    EXPECT_EQ(second.object("GET", "new-object").body, "new body");
    EXPECT_EQ(second.object("GET", "deleted-object").code, 404);
  }
  {
    Instance third(options, privateKey);
    EXPECT_TRUE(third.cloud.log().empty()) << "the request log is not kept";
    EXPECT_EQ(third.object("GET", "kept-object").body, "kept body");
    EXPECT_EQ(third.object("GET", "new-object").body, "new body");
  }

  const std::string file = options.keptFolder + "/standin-state.pickle";
  tolvkit::testing::writeFile(file, "not a state");
  options.publicKeys = {publicKey};
  Instance fresh(options, privateKey);
  EXPECT_EQ(fresh.cloud.configure(Json::Value(Json::objectValue))["account_id"].asString(), "123456");
  EXPECT_EQ(fresh.call("GET", kTaskToken).code, 404);
  EXPECT_EQ(fresh.object("GET", "kept-object").code, 404);
  EXPECT_EQ(tolvkit::testing::readFile(file + ".unusable"), "not a state");
}

}  // namespace

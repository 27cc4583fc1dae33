// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Request signing: the headers a signed request carries, the exact message that is
// signed, and the stand-in's independent verification of what arrives.
#include <gtest/gtest.h>

#include <regex>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/transfer_response.h>

namespace {

using KorviTolvern::Crypto::Message;
using KorviTolvern::Crypto::SignMessage;
using RestClient::Connection;
using RestClient::Request;
using tolvkit::testing::CloudStandin;
using Headers = std::map<std::string, std::string>;

const std::pair<std::string, std::string>& keys() {
  static const auto pair = KorviTolvern::Crypto::GenerateRSAKey();
  return pair;
}

Request at(const std::string& path) {
  Request request;
  request.path = path;
  return request;
}

TEST(KorviSignHeader, WithoutKeyTheHeadersAreReturnedAsGiven) {
  Connection conn("https://h.example");
  const Headers headers = {{"A", "1"}, {"Cookie", "c=1"}, {"X-Korvi-Date", "5"}};
  EXPECT_EQ(conn.korviSignHeader("/p?q=1", "GET", headers), headers);
}

TEST(KorviSignHeader, AddsMillisecondDateAndTheSignatureOfTheCallersHeaders) {
  tolvkit::testing::RecordingTimeSource clock;
  clock.setWallTime(timespec{1700000000, 123456000});
  tolvkit::testing::ScopedTimeSource installed(clock);

  Connection conn("https://backup.example:443");
  conn.SetKorviPrivateKey(keys().first);
  const Headers headers = {{"Umbrixa-Retry-Count", "0"},
                           {"X-Korvi-Date", "5"},
                           {"Cookie", "id=1"},
                           {"User-Agent", "ua"},
                           {"cookie", "kept"}};
  const Headers sent = conn.korviSignHeader("/scope/p?a=x%2Fy", "POST", headers);

  ASSERT_EQ(sent.size(), headers.size() + 2);  // the caller's date is replaced, two are new
  for (const auto& [name, value] : headers) {
    if (name != "X-Korvi-Date") {
      EXPECT_EQ(sent.at(name), value) << name;
    }
  }
  EXPECT_EQ(sent.at("X-Korvi-Date"), "1700000000123");  // milliseconds, 13 digits

  // The message: host without "https://", the path as given, the caller's headers (its
  // own date included) without exactly "Cookie" and "User-Agent".
  const Message expected{"POST",
                         "backup.example:443",
                         "/scope/p?a=x%2Fy",
                         {{"Umbrixa-Retry-Count", "0"}, {"X-Korvi-Date", "5"}, {"cookie", "kept"}}};
  const auto [list, signature] = SignMessage(keys().first, expected);
  EXPECT_EQ(sent.at("X-Korvi-Sign-Headers"), list);
  EXPECT_EQ(list, "cookie;umbrixa-retry-count;x-korvi-date");
  EXPECT_EQ(sent.at("X-Korvi-Signature"), signature);
}

TEST(KorviSignHeader, HostIsTheBaseUrlWithoutHttpsOrTheWholeBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example:443", "h.example:443"},
      {"https://h.example/base", "h.example/base"},
      {"http://h.example:80", "http://h.example:80"},
  };
  for (const auto& [base, host] : cases) {
    Connection conn(base);
    conn.SetKorviPrivateKey(keys().first);
    const Headers sent = conn.korviSignHeader("/x", "GET", {});
    EXPECT_EQ(sent.at("X-Korvi-Signature"), SignMessage(keys().first, Message{"GET", host, "/x", {}}).second) << base;
    EXPECT_EQ(sent.at("X-Korvi-Sign-Headers"), "");
  }
}

class SignedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RestClient::init(), 0);
    cloud_.addPublicKey(keys().second);
  }

  std::unique_ptr<Connection> connect(const std::string& key) {
    auto conn = std::make_unique<Connection>(cloud_.baseUrl());
    conn->SetCAInfoFilePath(cloud_.caFile());
    conn->SetKorviPrivateKey(key);
    return conn;
  }

  CloudStandin cloud_;
};

TEST_F(SignedRequestTest, TheServiceVerifiesPrefixedPathsEncodedQueriesAndHeaders) {
  auto conn = connect(keys().first);
  Request token = at("/umbrixa/backup/v1/storage/token");
  token.headers["Umbrixa-Transaction-Id"] = "77";
  token.cookies["id"] = "session";
  const RestClient::Response reply = conn->get(token);
  EXPECT_EQ(reply.code, 200) << reply.body;
  tolvkit::checkTransferResponse(conn->GetInfo(), reply);

  Request scoped = at("/echo");
  scoped.pathPrefix = "/scope";
  scoped.query = {{"q", "a b/c"}, {"p", "1"}};
  scoped.headers = {{"X-Two", " spaced "}, {"x-korvi-authorization", "sso"}};
  conn->post(scoped);

  const Json::Value log = cloud_.log();
  ASSERT_EQ(log.size(), 2u);
  for (const Json::Value& record : log) {
    EXPECT_EQ(record["signature"].asString(), "valid") << record["signature_detail"].asString();
    EXPECT_TRUE(std::regex_match(CloudStandin::header(record, "X-Korvi-Date"), std::regex("[0-9]{13}")));
  }
  EXPECT_EQ(CloudStandin::header(log[0], "X-Korvi-Sign-Headers"), "umbrixa-transaction-id");
  EXPECT_EQ(log[1]["target"].asString(), "/scope/echo?p=1&q=a%20b%2Fc");
  EXPECT_EQ(CloudStandin::header(log[1], "X-Korvi-Sign-Headers"), "x-korvi-authorization;x-two");
}

TEST_F(SignedRequestTest, ServiceRefusesUnsignedWronglySignedAndStaleRequests) {
  const struct {
    const char* what;
    std::string key;
    bool stale;
    const char* verdict;
  } cases[] = {
      {"no key", "", false, "absent"},
      {"another key", KorviTolvern::Crypto::GenerateRSAKey().first, false, "invalid"},
  };
  for (const auto& c : cases) {
    auto conn = connect(c.key);
    const RestClient::Response reply = conn->get(at("/umbrixa/backup/v1/storage/token"));
    EXPECT_EQ(reply.code, 403) << c.what;
    EXPECT_THROW(tolvkit::checkTransferResponse(conn->GetInfo(), reply), tolvkit::exception::NoPerm) << c.what;
  }
  // A clock far off makes a valid signature with a date the service refuses.
  tolvkit::testing::RecordingTimeSource clock;  // 2023
  tolvkit::testing::ScopedTimeSource installed(clock);
  auto conn = connect(keys().first);
  const RestClient::Response reply = conn->get(at("/umbrixa/backup/v1/storage/token"));
  EXPECT_EQ(reply.body, "invalid date string");
  EXPECT_THROW(tolvkit::checkTransferResponse(conn->GetInfo(), reply), tolvkit::exception::TimeSkewError);

  const Json::Value log = cloud_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["signature"].asString(), "absent");
  EXPECT_EQ(log[1]["signature"].asString(), "invalid");
  EXPECT_EQ(log[2]["signature"].asString(), "valid");
}

TEST_F(SignedRequestTest, ASigningFailureSendsNothingAndLeavesTheConnectionUsable) {
  auto conn = connect("not a key");
  EXPECT_THROW(conn->get(at("/echo")), tolvkit::exception::InvalidArgument);
  EXPECT_TRUE(cloud_.log().empty());
  conn->SetKorviPrivateKey(keys().first);
  EXPECT_EQ(conn->get(at("/echo")).code, 200);
}

}  // namespace

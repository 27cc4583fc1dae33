// The mapping of failed transfers and error replies to exception classes, over real
// requests to the cloud stand-in.
#include <tolvkit/transfer_agent/transfer_response.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using RestClient::Connection;
using RestClient::Request;
using RestClient::Response;
using tolvkit::testing::CloudStandin;
namespace ex = tolvkit::exception;

// What one check did, flattened for comparison. The codes start at -99, which no case here
// expects, so a call that did not throw cannot pass for one that threw with 0 or -1.
struct Outcome {
  bool thrown = false;
  std::string name;
  std::string message;
  int errorCode = -99;
  int networkCode = -99;
  Json::Value params;
};

// Reads the connection's lastRequest, so it has to run before another request is made on the same
// connection. Exceptions of other types are not caught and fail the test.
Outcome check(const Connection& conn, const Response& response) {
  Outcome outcome;
  try {
    tolvkit::checkTransferResponse(conn.GetInfo(), response);
  } catch (const ex::Exception& e) {
    outcome = Outcome{true, e.getExceptionName(), e.what(), e.getErrorCode(), e.getNetworkCode(), e.getErrorParams()};
  }
  return outcome;
}

class TransferResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RestClient::init(), 0);
    conn_.SetCAInfoFilePath(cloud_.caFile());
  }

  // Scripts the rule before sending, since the GET to the rule's path is what consumes it. A
  // non-empty query travels as the value of "token".
  Outcome replyWith(const Json::Value& rule, const std::string& query = "") {
    cloud_.script(rule);
    Request request;
    request.path = rule["path"].asString();
    if (!query.empty()) request.query["token"] = query;
    return check(conn_, conn_.get(request));
  }

  // Must stay above conn_: members are initialized in order of declaration, and conn_ takes its
  // URL from cloud_.
  CloudStandin cloud_;
  Connection conn_{cloud_.baseUrl()};
};

// Pairs that differ just in letter case, such as the two 413 rows, pin down that the body is
// matched exactly. 302, 418 and 502 have no case of their own and show the default.
TEST_F(TransferResponseTest, StatusTable) {
  const struct {
    int status;
    const char* body;
    const char* name;  // empty: no exception
  } cases[] = {
      {200, "", ""},
      {204, "", ""},
      {299, "", ""},
      {302, "", "tolvkit::exception::NetworkError"},
      {400, "bad", "tolvkit::exception::BadRequest"},
      {401, "", "tolvkit::exception::Unauthorized"},
      {403, "x invalid date string y", "tolvkit::exception::TimeSkewError"},
      {403, "public key is in blacklist", "tolvkit::exception::AccountSuspended"},
      {403, "Invalid Date String", "tolvkit::exception::NoPerm"},
      {403, "forbidden", "tolvkit::exception::NoPerm"},
      {404, "<html>missing</html>", "tolvkit::exception::NotFound"},
      {408, "", "tolvkit::exception::RequestTimeout"},
      {413, "Upload exceeds quota", "tolvkit::exception::NoQuota"},
      {413, "upload exceeds quota", "tolvkit::exception::NetworkError"},
      {418, "", "tolvkit::exception::NetworkError"},
      {422, "", "tolvkit::exception::BadRequest"},
      {429, "", "tolvkit::exception::TooManyRequests"},
      {500, "", "tolvkit::exception::ServerInternalError"},
      {502, "", "tolvkit::exception::NetworkError"},
      {503, "", "tolvkit::exception::ServiceUnavailable"},
      {507, "", "tolvkit::exception::NoQuota"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = replyWith(CloudStandin::replyRule("/s", c.status, c.body));
    const std::string what = std::to_string(c.status) + " " + c.body;
    // An empty name marks a status that has to pass without an exception, so there is no message
    // to look at.
    if (*c.name == '\0') {
      EXPECT_FALSE(outcome.thrown) << what << ": " << outcome.message;
      continue;
    }
    EXPECT_EQ(outcome.name, c.name) << what;
    EXPECT_EQ(outcome.errorCode, 0) << what;
    EXPECT_EQ(outcome.networkCode, c.status) << what;
    // The end of the message is compared as plain text, because a body such as
    // "<html>missing</html>" is not meant as a pattern. The regular expression below covers the
    // changing port and time and leaves the rest to ".*".
    const std::string tail = ", http status=[" + std::to_string(c.status) + "/" + c.body + "]";
    EXPECT_TRUE(std::regex_match(outcome.message, std::regex(R"(transfer failed url\[https://127\.0\.0\.1:\d+/s\], )"
                                                             R"(total time \[\d+\.\d\d\].*)")))
        << outcome.message;
    EXPECT_EQ(outcome.message.substr(outcome.message.size() - tail.size()), tail) << what;
  }
}

TEST_F(TransferResponseTest, JsonErrorBodyRaisesTheClassItNames) {
  // By status alone 404 would give NotFound, so NeedResume proves that the class named in the body
  // wins. The 7 comes from the body too, while the network code stays the HTTP status.
  const Outcome resume = replyWith(CloudStandin::exceptionRule("/j", 404, "tolvkit::exception::server::NeedResume", "m",
                                                               1, Json::Value(Json::objectValue), 7));
  EXPECT_EQ(resume.name, "tolvkit::exception::server::NeedResume");
  EXPECT_EQ(resume.errorCode, 7);
  EXPECT_EQ(resume.networkCode, 404);
  EXPECT_TRUE(std::regex_match(resume.message, std::regex(R"(m; transfer failed url\[https://127\.0\.0\.1:\d+/j\], )"
                                                          R"(total time \[\d+\.\d\d\])")))
      << resume.message;

  Json::Value params;
  params["retry_sleep_time"] = 3;
  // Parameters in the body have to survive the trip into the exception, where a caller can read
  // them.
  const Outcome shutdown =
      replyWith(CloudStandin::exceptionRule("/j", 503, "tolvkit::exception::server::PodShutdown", "bye", 1, params));
  EXPECT_EQ(shutdown.name, "tolvkit::exception::server::PodShutdown");
  EXPECT_EQ(shutdown.networkCode, 503);
  EXPECT_EQ(shutdown.params["retry_sleep_time"].asInt(), 3);

  // A class name that is not known still raises, as the base Exception, and keeps the status 500.
  const Outcome unknown = replyWith(CloudStandin::exceptionRule("/j", 500, "no::such::Class", "odd"));
  EXPECT_EQ(unknown.name, "tolvkit::exception::Exception");
  EXPECT_EQ(unknown.networkCode, 500);

  // Not an object with "name": the status decides.
  for (const char* body : {"[1,2]", "{\"error_msg\": \"x\"}", "{not json", "\"name\""}) {
    // An array, an object without "name", broken JSON and a bare string each have to fall through
    // to the status.
    EXPECT_EQ(replyWith(CloudStandin::replyRule("/j", 404, body)).name, "tolvkit::exception::NotFound") << body;
  }
}

TEST_F(TransferResponseTest, FailedTransfersAreClassifiedByLibcurlsCode) {
  // Compares the message with response.body unmasked, which works because these requests carry no
  // token. The "], detail[" part appears in curl failures and not in HTTP ones.
  const auto expectCurl = [](const Connection& conn, const Response& response, int code, const char* name) {
    const Outcome outcome = check(conn, response);
    EXPECT_EQ(outcome.name, name) << code;
    EXPECT_EQ(outcome.networkCode, code);
    EXPECT_EQ(outcome.errorCode, 0);
    EXPECT_NE(outcome.message.find("], detail["), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find(", curl=[" + std::to_string(code) + "/" + response.body + "]"), std::string::npos)
        << outcome.message;
  };

  // Nothing listens on this port, so the connection is refused with code 7.
  Connection closed("https://127.0.0.1:" + std::to_string(tolvkit::testing::unusedLoopbackPort()));
  Request root;
  root.path = "/";
  expectCurl(closed, closed.get(root), 7, "tolvkit::exception::RequestTimeout");

  // The .invalid domain is reserved and never resolves, which gives code 6 without relying on a
  // real host.
  Connection unresolvable("https://host-that-does-not-exist.invalid");
  expectCurl(unresolvable, unresolvable.get(root), 6, "tolvkit::exception::NoSuchAddress");

  // No CA file is set here, so verification of the certificate fails with 60, a code without a
  // case of its own.
  Connection untrusting(cloud_.baseUrl());
  expectCurl(untrusting, untrusting.get(root), 60, "tolvkit::exception::NetworkError");

  Request at;
  at.path = "/t";
  Json::Value stall = CloudStandin::replyRule("/t", 200, "late");
  // The stall of 3 outlasts the timeout of 1 set below, which gives code 28.
  stall["stall"] = 3;
  cloud_.script(stall);
  conn_.SetTimeout(1);
  expectCurl(conn_, conn_.get(at), 28, "tolvkit::exception::RequestTimeout");
  // The cases below share conn_, so the short timeout must not carry over to them.
  conn_.SetTimeout(0);

  Json::Value cut = CloudStandin::replyRule("/t", 200, "0123456789");
  // The ten-byte body is cut to 4, which libcurl reports as a partial transfer, 18.
  cut["truncate_body"] = 4;
  cloud_.script(cut);
  expectCurl(conn_, conn_.get(at), 18, "tolvkit::exception::RequestTimeout");

  Json::Value drop;
  drop["path"] = "/t";
  // The connection closes without any reply, which is code 52.
  drop["close"] = true;
  cloud_.script(drop);
  expectCurl(conn_, conn_.get(at), 52, "tolvkit::exception::RequestTimeout");

  cloud_.script(CloudStandin::replyRule("/t", 200, "0123456789"));
  tolvkit::testing::TempDir dir;
  FILE* file = std::fopen(dir.file("f").c_str(), "wb");
  // The body has ten bytes and the limit is 4, so the write is refused and the transfer ends with
  // 23, reported as NoSpace even though the disk is not full.
  const Response longer = conn_.get(at, file, 4);
  std::fclose(file);
  const Outcome full = check(conn_, longer);
  EXPECT_EQ(full.name, "tolvkit::exception::NoSpace");
  EXPECT_EQ(full.networkCode, 23);

  // libcurl codes above 99 arrive as -1.
  Connection::Info info;
  // Built by hand, without a request. The two codes differ so that the checks below show which one
  // is reported.
  info.lastRequest.curlCode = 100;
  Response response;
  response.code = -1;
  response.body = "some failure";
  try {
    tolvkit::checkTransferResponse(info, response);
    ADD_FAILURE() << "no exception";
  } catch (const ex::NetworkError& e) {
    EXPECT_EQ(e.getNetworkCode(), -1);
    EXPECT_NE(std::string(e.what()).find(", curl=[-1/some failure]"), std::string::npos);
  }
}

// The mask keeps the first three characters and the length: "s3cr3t" shows as s3c...(6). Both ways
// of building the message are tried, as each puts the URL in.
TEST_F(TransferResponseTest, TokenValuesNeverReachTheMessage) {
  const Outcome outcome = replyWith(CloudStandin::replyRule("/s", 500, "oops"), "s3cr3t");
  EXPECT_EQ(outcome.name, "tolvkit::exception::ServerInternalError");
  EXPECT_NE(outcome.message.find("/s?token=<s3c...(6)>]"), std::string::npos) << outcome.message;
  EXPECT_EQ(outcome.message.find("s3cr3t"), std::string::npos) << outcome.message;
  // 409 has no case of its own and would give NetworkError, so FileExist shows that this message
  // came through the JSON path.
  const Outcome json =
      replyWith(CloudStandin::exceptionRule("/s", 409, "tolvkit::exception::FileExist", "dup"), "s3cr3t");
  EXPECT_EQ(json.name, "tolvkit::exception::FileExist");
  EXPECT_EQ(json.message.find("s3cr3t"), std::string::npos) << json.message;
}

}  // namespace

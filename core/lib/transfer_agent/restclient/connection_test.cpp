// The REST connection against the local cloud stand-in: real libcurl, real TLS, loopback.
#include <tolvkit/transfer_agent/restclient/connection.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/transfer_response.h>

namespace {

using RestClient::Connection;
using RestClient::Request;
using RestClient::Response;
using tolvkit::testing::CloudStandin;

// Only the path is set. Query, headers, cookies and body keep their defaults, so a test adds just
// the fields it checks.
Request at(const std::string& path) {
  Request request;
  request.path = path;
  return request;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no test goes on with a library
  // that failed to initialise.
  void SetUp() override { ASSERT_EQ(RestClient::init(), 0); }

  // A connection to the stand-in that trusts its CA.
  std::unique_ptr<Connection> connect(const std::string& suffix = "") {
    // The suffix is joined to the base URL as it is. A test can pass "/" to get a base that ends
    // in a slash.
    auto conn = std::make_unique<Connection>(cloud_.baseUrl() + suffix);
    conn->SetCAInfoFilePath(cloud_.caFile());
    return conn;
  }

  CloudStandin cloud_;
  tolvkit::testing::TempDir dir_;
};

TEST_F(ConnectionTest, QueryIsEncodedAndSortedHeadersCookiesAndUserAgentAreSent) {
  auto conn = connect();
  Request request = at("/echo");
  request.query = {{"b", "2 3"}, {"a", "x/y"}};
  request.headers = {{"X-Two", "2"}, {"X-One", "1"}, {"X-Empty", ""}};
  request.cookies = {{"theme", "dark"}, {"lang", "en"}};
  const Response response = conn->get(request);
  EXPECT_EQ(response.code, 200);
  // Taken by value before the second request, because lastRequest describes just the latest one.
  const Connection::RequestInfo last = conn->GetInfo().lastRequest;
  EXPECT_EQ(last.curlCode, 0);
  EXPECT_EQ(last.url, cloud_.baseUrl() + "/echo?a=x%2Fy&b=2%203");
  EXPECT_GT(last.totalTime, 0.0);

  conn->get(at("/echo"));
  const Json::Value log = cloud_.log();
  // Fatal on purpose: the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["target"].asString(), "/echo?a=x%2Fy&b=2%203");
  EXPECT_EQ(CloudStandin::header(log[0], "X-One"), "1");
  EXPECT_EQ(CloudStandin::header(log[0], "X-Two"), "2");
  // libcurl drops a custom header written as a name, a colon and nothing more. Sending one with an
  // empty value takes its semicolon form, so this guards a case that is easily lost.
  EXPECT_TRUE(CloudStandin::hasHeader(log[0], "X-Empty"));
  // Cookies are joined in name order, each closed by a semicolon, the last one too, with no spaces
  // between them.
  EXPECT_EQ(CloudStandin::header(log[0], "Cookie"), "lang=en;theme=dark;");
  EXPECT_EQ(CloudStandin::header(log[0], "User-Agent"), "mac-agent restclient-cpp/0.5.2");
  EXPECT_EQ(log[1]["target"].asString(), "/echo");                // no parameters, no "?"
  EXPECT_FALSE(CloudStandin::hasHeader(log[1], "X-Korvi-Date"));  // no key, no signature
  EXPECT_FALSE(CloudStandin::hasHeader(log[1], "X-Korvi-Signature"));
}

// Base "…/" plus prefix "/scope" plus path "/echo" gives "//scope/echo". Slashes are neither
// merged nor added, so callers must supply exactly the ones they want.
TEST_F(ConnectionTest, UrlIsThePlainConcatenationOfBasePrefixPathAndQuery) {
  auto conn = connect("/");
  Request request = at("/echo");
  request.pathPrefix = "/scope";
  conn->get(request);
  EXPECT_EQ(cloud_.log()[0]["target"].asString(), "//scope/echo");
}

// Nothing is sent here; the address just has to be stored. The test pins how the setters normalise
// their input and what a new connection reports.
TEST_F(ConnectionTest, UserAgentAndProxySettings) {
  Connection conn("https://127.0.0.1:1");
  EXPECT_EQ(conn.GetUserAgent(), "mac-agent restclient-cpp/0.5.2");
  // An empty agent leaves the library's own part alone, without a leading space, while a non-empty
  // one such as "x" replaces the whole string.
  conn.SetUserAgent("");
  EXPECT_EQ(conn.GetUserAgent(), "restclient-cpp/0.5.2");
  conn.SetUserAgent("x");
  EXPECT_EQ(conn.GetInfo().userAgent, "x");

  const std::pair<const char*, const char*> proxies[] = {
      {"proxy:3128", "http://proxy:3128"}, {"https://p:1", "https://p:1"}, {"HTTP://p:2", "HTTP://p:2"}, {"", ""}};
  for (const auto& [given, stored] : proxies) {
    conn.SetProxy(given);
    EXPECT_EQ(conn.GetInfo().proxy, stored) << given;
  }
  // Defaults before any request. In libcurl's terms a time-out of 0 means none and a redirect
  // limit of -1 means unlimited, though redirects are off until asked for.
  const Connection::Info info = conn.GetInfo();
  EXPECT_EQ(info.baseUrl, "https://127.0.0.1:1");
  EXPECT_EQ(info.timeout, 0);
  EXPECT_EQ(info.maxRedirects, -1);
  EXPECT_FALSE(info.followRedirects);
  EXPECT_EQ(info.lastRequest.curlCode, 0);
}

// The flags choose how the same SSO token travels. 8 puts it in the x-korvi-authorization header;
// 3, which lacks that bit, puts it in the cookie "id". The log shows that neither request carries
// both.
TEST_F(ConnectionTest, AccountFlag8SendsTheAuthorizationHeaderOtherwiseTheIdCookie) {
  auto conn = connect();
  tolvkit::AuthInfo native("42", "", "sso-token", "", 8, 20);
  tolvkit::AuthInfo classic("42", "", "sso-token", "", 3, 20);
  Request a = at("/echo");
  a.setAuth(native);
  Request b = at("/echo");
  // Seeded so that the test shows setAuth replacing an existing id cookie instead of keeping the
  // old value.
  b.cookies["id"] = "old";
  b.setAuth(classic);
  EXPECT_TRUE(b.headers.empty());
  conn->get(a);
  conn->get(b);
  const Json::Value log = cloud_.log();
  EXPECT_EQ(CloudStandin::header(log[0], "x-korvi-authorization"), "sso-token");
  EXPECT_FALSE(CloudStandin::hasHeader(log[0], "Cookie"));
  EXPECT_EQ(CloudStandin::header(log[1], "Cookie"), "id=sso-token;");
  EXPECT_FALSE(CloudStandin::hasHeader(log[1], "x-korvi-authorization"));
}

TEST_F(ConnectionTest, AuthInfoDefaultsAndComparisonIgnoreTheRetryLimit) {
  const tolvkit::AuthInfo fresh;
  EXPECT_EQ(fresh.flags, 3u);
  EXPECT_EQ(fresh.maxRetry, 20);
  EXPECT_TRUE(fresh.accountId.empty() && fresh.privateKey.empty() && fresh.ssoId.empty() && fresh.dedupToken.empty());
  const tolvkit::AuthInfo a("1", "k", "s", "d", 3, 20);
  tolvkit::AuthInfo b = a;
  // Two values that differ just in maxRetry count as equal, so a changed retry limit alone is not
  // seen as a change of credentials.
  b.maxRetry = 0;
  EXPECT_FALSE(a != b);
  b.dedupToken = "e";
  EXPECT_TRUE(a != b);
  b = a;
  // 11 is the default 3 with bit 8 added, so the switch between cookie and header authorization
  // does count as a difference.
  b.flags = 11;
  EXPECT_TRUE(a != b);
}

// Seven requests share one connection, which also shows that a method or body set for one does not
// leak into the next: the second DELETE has no body although the first had one.
TEST_F(ConnectionTest, EveryMethodSendsItsBody) {
  auto conn = connect();
  Request request = at("/echo");
  request.body = "payload=1";
  EXPECT_EQ(conn->post(request).code, 200);
  EXPECT_EQ(conn->put(request).code, 200);
  EXPECT_EQ(conn->patch(request).code, 200);
  EXPECT_EQ(conn->del(request).code, 200);
  EXPECT_EQ(conn->del(at("/echo")).code, 200);
  const Response head = conn->head(at("/echo"));
  EXPECT_EQ(head.code, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(conn->options(at("/echo")).code, 200);
  const Json::Value log = cloud_.log();
  // Both arrays run parallel to the log in sending order. A request added above needs an entry in
  // each, and the size check below must change with them.
  const char* methods[] = {"POST", "PUT", "PATCH", "DELETE", "DELETE", "HEAD", "OPTIONS"};
  const char* bodies[] = {"payload=1", "payload=1", "payload=1", "payload=1", "", "", ""};
  ASSERT_EQ(log.size(), 7u);
  for (Json::ArrayIndex i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["method"].asString(), methods[i]);
    EXPECT_EQ(log[i]["body"].asString(), bodies[i]) << methods[i];
  }
  // A request after OPTIONS (whose reply body is never read) gets its own reply.
  const Response echoed = conn->post(request);
  // The echo reply names the method it answers. Bytes left over from the OPTIONS reply would show
  // up here as the wrong method or a broken body.
  EXPECT_NE(echoed.body.find("\"method\": \"POST\""), std::string::npos) << echoed.body;
}

TEST_F(ConnectionTest, BasicAuthCredentialsAreSent) {
  auto conn = connect();
  // The Basic scheme joins name and password with a colon and encodes the result as Base64, which
  // gives the value expected below.
  conn->SetBasicAuth("user", "pass");
  conn->get(at("/echo"));
  EXPECT_EQ(CloudStandin::header(cloud_.log()[0], "Authorization"), "Basic dXNlcjpwYXNz");
}

TEST_F(ConnectionTest, ReplyHeadersKeepTheStatusLineAndAreFoundInAnyCase) {
  Json::Value rule = CloudStandin::replyRule("/h", 200, "ok");
  // An array of [name, value] pairs fixes the sending order. The later-one-wins check relies on
  // X-Dup going out before x-dup.
  rule["headers"] = Json::Value(Json::arrayValue);
  for (const auto& [name, value] : {std::pair{"Etag", "abc"}, {"X-Dup", "1"}, {"x-dup", "2"}}) {
    Json::Value pair(Json::arrayValue);
    pair.append(name);
    pair.append(value);
    rule["headers"].append(pair);
  }
  cloud_.script(rule);
  auto conn = connect();
  const Response response = conn->get(at("/h"));
  // The status line has no colon, so it is stored whole as a key with the fixed value "present".
  EXPECT_EQ(response.headers.at("HTTP/1.1 200 OK"), "present");
  EXPECT_EQ(response.headers.count("X-Dup"), 0u);
  EXPECT_EQ(response.headers.at("x-dup"), "2");  // later one wins, also across letter case
  // findHeader reports an absent name with a null pointer, whereas header() throws. The assertion
  // is fatal because the next line dereferences the result.
  ASSERT_NE(response.findHeader("ETAG"), nullptr);
  EXPECT_EQ(*response.findHeader("etag"), "abc");
  EXPECT_EQ(response.header("eTaG"), "abc");
  EXPECT_EQ(response.findHeader("Last-Modified"), nullptr);
  try {
    response.header("Last-Modified");
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL() << "a missing header must raise";
  } catch (const tolvkit::exception::NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("reply has no header [Last-Modified]"), std::string::npos);
  }
}

TEST_F(ConnectionTest, RedirectsAreFollowedOnlyWhenAskedAndAllHeadersAreKept) {
  // The final 2 lets the rule answer twice: once for the request that stops at the 302 and once
  // for the one that follows it.
  Json::Value rule = CloudStandin::replyRule("/r", 302, "", 2);
  rule["headers"]["Location"] = "/echo";
  rule["headers"]["X-From-Redirect"] = "yes";
  cloud_.script(rule);
  auto conn = connect();
  EXPECT_EQ(conn->get(at("/r")).code, 302);
  conn->FollowRedirects(true, 3);
  const Response followed = conn->get(at("/r"));
  EXPECT_EQ(followed.code, 200);
  // The headers of every hop are collected in one map. The two status lines are different keys, so
  // both survive, while a name repeated by the final reply would replace the earlier value.
  EXPECT_EQ(followed.headers.at("HTTP/1.1 302 Found"), "present");
  EXPECT_EQ(followed.headers.at("X-From-Redirect"), "yes");
  EXPECT_EQ(followed.headers.at("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(conn->GetInfo().lastRequest.redirectCount, 1);
}

// When no usable reply arrives, code holds libcurl's error number instead of an HTTP status, and
// body holds libcurl's text for it. Callers tell the two apart by range: 7 or 28 can't be an HTTP
// status.
TEST_F(ConnectionTest, FailedTransfersReturnLibcurlsCodeAndText) {
  Connection closed("https://127.0.0.1:" + std::to_string(tolvkit::testing::unusedLoopbackPort()));
  const Response refused = closed.get(at("/"));
  EXPECT_EQ(refused.code, 7);
  EXPECT_EQ(refused.body, "Couldn't connect to server");
  EXPECT_EQ(closed.GetInfo().lastRequest.curlCode, 7);
  EXPECT_FALSE(closed.GetInfo().lastRequest.curlError.empty());

  // The .invalid domain is reserved and never resolves, so this fails at name lookup (6) rather
  // than at connecting (7).
  Connection unresolvable("https://host-that-does-not-exist.invalid");
  const Response unknown = unresolvable.get(at("/"));
  EXPECT_EQ(unknown.code, 6);
  EXPECT_EQ(unresolvable.GetInfo().lastRequest.curlCode, 6);

  // Whole-request time-out and the low-speed guard both end in libcurl's time-out.
  Json::Value stall = CloudStandin::replyRule("/slow", 200, "late", 2);
  // The stall of 4 must stay well above the limits of 1 set below, or the reply could arrive
  // before either guard fires.
  stall["stall"] = 4;
  cloud_.script(stall);
  auto conn = connect();
  conn->SetTimeout(1);
  EXPECT_EQ(conn->get(at("/slow")).code, 28);
  // A new connection without SetTimeout, so that only the low-speed guard can end this transfer.
  auto guarded = connect();
  guarded->SetLowSpeedTime(1);
  EXPECT_EQ(guarded->get(at("/slow")).code, 28);
}

TEST_F(ConnectionTest, TlsPeerAndHostAreVerified) {
  Connection untrusting(cloud_.baseUrl());  // system CA store: the test CA is not in it
  const Response refused = untrusting.get(at("/echo"));
  EXPECT_EQ(refused.code, 60);
  EXPECT_THROW(tolvkit::checkTransferResponse(untrusting.GetInfo(), refused), tolvkit::exception::NetworkError);

  CloudStandin::Options options;
  options.certHosts = {"elsewhere.example"};
  CloudStandin wrongName(options);
  Connection conn(wrongName.baseUrl());
  conn.SetCAInfoFilePath(wrongName.caFile());
  EXPECT_EQ(conn.get(at("/echo")).code, 60);
  // The handshake fails before any HTTP is sent, so the server never sees a request.
  EXPECT_TRUE(wrongName.log().empty());

  EXPECT_EQ(connect()->get(at("/echo")).code, 200);
  // Exactly one entry: the successful request. The untrusting connection's attempt left nothing in
  // the log.
  EXPECT_EQ(cloud_.log().size(), 1u);
}

TEST_F(ConnectionTest, FileDownloadStreamsSuccessAndReturnsErrorBodies) {
  auto conn = connect();
  // Rules for one path are used up in order. The first answers two downloads and the third request
  // gets the 404.
  cloud_.script(CloudStandin::replyRule("/f", 200, "0123456789", 2));
  cloud_.script(CloudStandin::replyRule("/f", 404, "no such object"));

  const std::string path = dir_.file("out");
  FILE* file = std::fopen(path.c_str(), "wb+");
  Response whole = conn->get(at("/f"), file, 10);
  std::fclose(file);
  EXPECT_EQ(whole.code, 200);
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(tolvkit::testing::readFile(path), "0123456789");

  file = std::fopen(path.c_str(), "wb+");
  // The last argument caps what the file may take. With 10 bytes arriving and room for 4, the
  // first 4 are written and the short count makes libcurl stop with 23.
  const Response tooLong = conn->get(at("/f"), file, 4);
  std::fclose(file);
  EXPECT_EQ(tooLong.code, 23);
  EXPECT_EQ(conn->GetInfo().lastRequest.curlCode, 23);
  EXPECT_EQ(tolvkit::testing::readFile(path), "0123");

  // The temporary stream closes at the end of this statement, so its text is on disk before the
  // file is reopened. Append mode keeps that text, and error bytes wrongly sent to the file would
  // show up after it.
  std::ofstream(path) << "kept";
  file = std::fopen(path.c_str(), "ab");
  const Response missing = conn->get(at("/f"), file, 10);
  std::fclose(file);
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "no such object");
  EXPECT_EQ(tolvkit::testing::readFile(path), "kept");
}

TEST_F(ConnectionTest, FileUploadAndRangedDownloadAgainstTheObjectStore) {
  auto conn = connect();
  Response token = conn->get(at("/umbrixa/backup/v1/storage/token"));
  ASSERT_EQ(token.code, 403);  // unsigned: refused (signing is shown in signing_test.cpp)
  // Storage access straight from the stand-in's own signed call is what the agents get;
  // here a key is made just for this.
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  cloud_.addPublicKey(publicKey);
  conn->SetKorviPrivateKey(privateKey);
  token = conn->get(at("/umbrixa/backup/v1/storage/token"));
  ASSERT_EQ(token.code, 200) << token.body;
  const Json::Value info = tolvkit::fmt::to_json(token.body);

  // Storage is reached through a second connection with no signing key; the X-Auth-Token header
  // set below authorises it instead.
  Connection store(info["storage_url"].asString());
  store.SetCAInfoFilePath(cloud_.caFile());
  std::string data(300000, '\0');
  // The i / 256 term shifts each 256-byte block by one: byte 0 is 0 and byte 256 is 1793, which is
  // 1 modulo 256. A block repeated or swapped with its neighbour would therefore be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  const std::string local = dir_.file("up");
  std::ofstream(local, std::ios::binary) << data;

  Request put = at("/" + info["container"].asString() + "/a/b.1");
  put.headers["X-Auth-Token"] = info["token"].asString();
  FILE* file = std::fopen(local.c_str(), "rb");
  const Response stored = store.put(put, file, data.size(), 10 * 1024 * 1024);
  std::fclose(file);
  ASSERT_EQ(stored.code, 201) << stored.body;
  EXPECT_EQ(stored.header("ETag").size(), 32u);
  EXPECT_GT(store.GetInfo().lastRequest.uploadSpeed, 0);
  const Json::Value log = cloud_.log();
  EXPECT_EQ(log[log.size() - 1]["method"].asString(), "PUT");
  EXPECT_EQ(log[log.size() - 1]["body_length"].asUInt64(), data.size());

  // Copied from the upload so that it keeps the same path and token.
  Request range = put;
  // Both ends of a byte range are included, so 1000-1999 is 1000 bytes. That matches the limit
  // passed to get, and the 206 reply is streamed to the file just like a 200.
  range.headers["Range"] = "bytes=1000-1999";
  const std::string part = dir_.file("part");
  file = std::fopen(part.c_str(), "wb+");
  const Response got = store.get(range, file, 1000);
  std::fclose(file);
  EXPECT_EQ(got.code, 206);
  EXPECT_EQ(got.header("Content-Range"), "bytes 1000-1999/300000");
  EXPECT_EQ(tolvkit::testing::readFile(part), data.substr(1000, 1000));
}

TEST_F(ConnectionTest, ExceptionsInCallbacksLeaveTheRequestAndKeepTheConnectionUsable) {
  auto conn = connect();
  conn->get(at("/echo?first"));
  // Kept to show below that a request left by an exception does not overwrite the record of the
  // last completed one.
  const std::string previousUrl = conn->GetInfo().lastRequest.url;

  const std::string path = dir_.file("f");
  std::ofstream(path) << "0123456789";
  // Append mode cannot read but leaves the ten bytes in place, so the read callback fails while
  // the file stays usable for the next two cases.
  FILE* writeOnly = std::fopen(path.c_str(), "ab");
  EXPECT_THROW(conn->put(at("/echo"), writeOnly, 10), tolvkit::exception::Exception);
  std::fclose(writeOnly);
  EXPECT_EQ(conn->GetInfo().lastRequest.url, previousUrl);

  cloud_.script(CloudStandin::replyRule("/f", 200, "abc"));
  FILE* readOnly = std::fopen(path.c_str(), "rb");
  EXPECT_THROW(conn->get(at("/f"), readOnly, 3), tolvkit::exception::Exception);
  std::fclose(readOnly);
  EXPECT_EQ(conn->GetInfo().lastRequest.url, previousUrl);

  // A file shorter than announced fails the same way.
  FILE* shortFile = std::fopen(path.c_str(), "rb");
  // 100 bytes are announced but the file has 10. The read callback asks for the whole piece at
  // once, so the shortfall raises an error instead of sending a truncated body.
  EXPECT_THROW(conn->put(at("/echo"), shortFile, 100), tolvkit::exception::Exception);
  std::fclose(shortFile);

  // Options of the failed requests do not linger on the handle: the next request goes as a GET. The aborted upload's
  // own record can reach the stand-in's log after it, so the GET is looked for among what came since.
  const Json::ArrayIndex before = cloud_.log().size();
  const Response next = conn->get(at("/echo"));
  EXPECT_EQ(next.code, 200);
  const Json::Value log = cloud_.log();
  bool sentAsGet = false;
  for (Json::ArrayIndex i = before; i < log.size(); ++i) {
    sentAsGet = sentAsGet || (log[i]["method"].asString() == "GET" && log[i]["target"].asString() == "/echo");
  }
  EXPECT_TRUE(sentAsGet) << log.toStyledString();
}

TEST_F(ConnectionTest, ProgressFunctionCanAbortTheTransfer) {
  auto conn = connect();
  // Static because a lambda that converts to a plain function pointer cannot capture a local
  // variable.
  static int calls = 0;
  conn->SetFileProgressCallback([](void* data, double, double, double, double) -> int {
    ++calls;
    // No data pointer was set, yet the expected 42 needs a non-zero return, so the callback must
    // have been handed a non-null one. After the request the stored pointer is null again.
    return data != nullptr ? 1 : 0;
  });
  const Response aborted = conn->get(at("/echo"));
  EXPECT_EQ(aborted.code, 42);  // aborted by callback
  EXPECT_GT(calls, 0);
  EXPECT_EQ(conn->GetInfo().fileProgressCallbackData, nullptr);
}

TEST_F(ConnectionTest, LineBreaksInHeadersOrCookiesAreRefusedBeforeSending) {
  auto conn = connect();
  Request header = at("/echo");
  header.headers["X-A"] = "1\r\nX-Injected: 2";
  EXPECT_THROW(conn->get(header), tolvkit::exception::InvalidArgument);
  Request cookie = at("/echo");
  // The explicit length keeps the zero byte, at which a plain C string would end. Such a byte is
  // refused just like a line break.
  cookie.cookies["id"] = std::string("a\0b", 3);
  EXPECT_THROW(conn->get(cookie), tolvkit::exception::InvalidArgument);
  // Both requests were refused before anything reached the network, and the next line shows that
  // the connection still works.
  EXPECT_TRUE(cloud_.log().empty());
  EXPECT_EQ(conn->get(at("/echo")).code, 200);
}

TEST(RestClientText, UrlEncodeEscapesAllButUnreservedBytes) {
  EXPECT_EQ(RestClient::urlEncode(""), "");
  EXPECT_EQ(RestClient::urlEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(RestClient::urlEncode("x/y 2&=?%+"), "x%2Fy%202%26%3D%3F%25%2B");
  // The length of 4 keeps the embedded zero byte. 0xFF must come out as %FF, which checks that
  // bytes above 127 are not treated as negative numbers.
  EXPECT_EQ(RestClient::urlEncode(std::string("a\0b\xff", 4)), "a%00b%FF");
}

// A mask shows some leading characters and the full length: one character shows none, three show
// one, six show three. Names are matched in any position, a parameter without "=" is left alone,
// and a fragment stays outside the mask.
TEST(RestClientText, RedactUrlHidesTokenLikeQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/p", "https://h/p"},
      {"https://h/p?prefix=a%2F&marker=x", "https://h/p?prefix=a%2F&marker=x"},
      {"https://h/p?token=abc&prefix=a", "https://h/p?token=<a...(3)>&prefix=a"},
      {"https://h/p?a=1&dedup_token=s3cr3t", "https://h/p?a=1&dedup_token=<s3c...(6)>"},
      {"https://h/p?X-Auth-Token=t&Signature=s&sso_id=i",
       "https://h/p?X-Auth-Token=<...(1)>&Signature=<...(1)>&sso_id=<...(1)>"},
      {"https://h/p?api_key=k&session=q&flag", "https://h/p?api_key=<...(1)>&session=<...(1)>&flag"},
      {"https://h/p?token=abc#frag", "https://h/p?token=<a...(3)>#frag"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(RestClient::redactUrl(url), redacted);
}

TEST_F(ConnectionTest, TokenLikeQueryValuesAreRedactedInTheRecordedUrl) {
  auto conn = connect();
  Request request = at("/echo");
  request.query = {{"token", "s3cr3t"}, {"prefix", "a/"}};
  conn->get(request);
  // Only the record is masked. The other parameter keeps its encoded form, and the order is still
  // by name.
  EXPECT_EQ(conn->GetInfo().lastRequest.url, cloud_.baseUrl() + "/echo?prefix=a%2F&token=<s3c...(6)>");
  EXPECT_EQ(cloud_.log()[0]["target"].asString(), "/echo?prefix=a%2F&token=s3cr3t");  // sent as given
}

// A registered secret is masked by what it is: under a harmless name, percent-encoded in
// the query, in the path, and in libcurl's detail text.
TEST_F(ConnectionTest, RegisteredSecretsAreMaskedUnderAnyName) {
  auto conn = connect();
  // The slash, plus, at sign and equals sign make the encoded form differ from the raw one. The
  // path carries the secret raw and the query carries it encoded, so masking has to find both
  // spellings.
  const std::string secret = "tok/en+v@l=1";
  Request request = at("/echo/" + secret);
  request.query = {{"stream", secret}, {"prefix", "a/"}};
  request.secrets.add(secret);
  conn->get(request);
  const std::string url = conn->GetInfo().lastRequest.url;
  // Both masks give 12, the length of the raw secret, and not the 20 characters of its encoded
  // form.
  EXPECT_EQ(url, cloud_.baseUrl() + "/echo/<tok/...(12)>?prefix=a%2F&stream=<tok/...(12)>");
  EXPECT_NE(cloud_.log()[0]["target"].asString().find("stream=tok%2Fen%2Bv%40l%3D1"), std::string::npos);
}

}  // namespace

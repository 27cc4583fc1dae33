// The object-store agent against the cloud stand-in over real HTTP: uploads with and
// without checksums, whole and ranged downloads, empty objects, re-authentication,
// paged listings, object path encoding and the failures of each.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include <tolvkit/checksum/file_checksum.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>
#include <tolvkit/transfer_agent/transfer_tolvcloud.h>

#include <tolvkit/testing/object_store_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using objstore_test::endsWith;
using objstore_test::ObjectStoreTest;
using objstore_test::pattern;
using objstore_test::readFile;
using objstore_test::writeFile;
using testing::CloudStandin;
using testing::raisedMessage;

// An unopenable directory gives an empty set, so a comparison with expected names fails instead of
// crashing. The set also makes the result independent of the order in which readdir returns
// entries.
std::set<std::string> dirEntries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  for (dirent* e = d != nullptr ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  if (d != nullptr) ::closedir(d);
  return names;
}

class TransferAgentTest : public ObjectStoreTest {
 protected:
  // With no retries a single scripted fault is enough to make a call raise, which the 502 and 503
  // cases below rely on.
  std::shared_ptr<TransferAgent> agent(int maxRetry = 0) { return TransferAgent::factory(account(maxRetry)); }

  // An agent on the concrete class, for the re-auth interval.
  std::unique_ptr<TransferAgentTolvCloud> cloudAgent(int maxRetry = 0) {
    return std::make_unique<TransferAgentTolvCloud>(account(maxRetry));
  }

  std::string local(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    writeFile(path, bytes);
    return path;
  }

  // A file with segment checksums as the bucket writer stores them.
  std::string checksummed(const std::string& name, const std::string& bytes) {
    const std::string path = local(name, bytes);
    // The braces matter: with parentheses around Path(path) this line would declare a function
    // instead of creating the writer.
    FileChecksumWriter writer{Path(path)};
    // Two segments, split at half: 9000 bytes give segments starting at 0 and 4500. With an odd
    // size the second segment takes the extra byte.
    const size_t half = bytes.size() / 2;
    writer.startSegment(0);
    writer.update(bytes.data(), half);
    writer.endSegment();
    writer.startSegment(half);
    writer.update(bytes.data() + half, bytes.size() - half);
    writer.endSegment();
    return path;
  }
};

TEST_F(TransferAgentTest, UploadStatAndDownloadRoundTrip) {
  const std::string data = pattern(70000);
  auto ta = agent();
  const FileInfo sentInfo = ta->sendFile(local("src", data), Path("a/b.3"), nullptr);
  EXPECT_TRUE(sentInfo.isRegType());
  EXPECT_EQ(sentInfo.getRpath().posix_str(), "a/b.3");
  EXPECT_EQ(sentInfo.getSize(), 70000);
  EXPECT_EQ(sentInfo.getETag(), getMD5Hex(data));
  // Uploading takes time, so the modification time is compared with the present moment with a
  // slack of five seconds.
  EXPECT_NEAR(static_cast<double>(sentInfo.getMtime()), static_cast<double>(::time(nullptr)), 5);

  const FileInfo described = ta->stat(Path("a/b.3"));
  EXPECT_EQ(described.getSize(), 70000);
  EXPECT_EQ(described.getETag(), sentInfo.getETag());
  EXPECT_EQ(described.getMtime(), sentInfo.getMtime());

  const FileInfo whole = ta->recvFile(Path("a/b.3"), Path(dir_.file("whole")));
  EXPECT_EQ(readFile(dir_.file("whole")), data);
  EXPECT_EQ(whole.getSize(), 70000);

  const FileInfo range = ta->recvFileRange(Path("a/b.3"), Path(dir_.file("range")), 1000, 4096);
  EXPECT_EQ(readFile(dir_.file("range")), data.substr(1000, 4096));
  EXPECT_EQ(range.getSize(), 4096);
  EXPECT_EQ(range.getETag(), sentInfo.getETag());

  const auto gets = sent("GET");
  // Only the two downloads use GET, so neither the upload nor stat may add to this count.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(CloudStandin::header(gets[0], "Range"), "bytes=0-69999");
  // The end of an HTTP byte range is inclusive: offset 1000 and length 4096 end at 1000 + 4096 - 1
  // = 5095. The whole download above ends at 69999 for the same reason.
  EXPECT_EQ(CloudStandin::header(gets[1], "Range"), "bytes=1000-5095");
  for (const Json::Value& record : cloud().log()) {
    // The log also holds the token fetch, which cannot carry a token yet, so only paths that start
    // with the container are checked.
    if (record["path"].asString().rfind(objstore_test::kContainerPath, 0) == 0) {
      EXPECT_FALSE(CloudStandin::header(record, "X-Auth-Token").empty()) << record["target"].asString();
    }
  }
  // One storage-access fetch, signed and carrying the session.
  ASSERT_EQ(tokenFetches(), 1u);
  EXPECT_EQ(cloud().requests(objstore_test::kTokenPath)[0]["signature"].asString(), "valid");
  // Nothing but the downloads is left beside the local files.
  EXPECT_EQ(dirEntries(dir_.path()), (std::set<std::string>{"levels", "range", "src", "test.log", "whole"}));
}

TEST_F(TransferAgentTest, RemoveAndMissingObjects) {
  auto ta = agent();
  ta->sendFile(local("f", "x"), Path("gone.1"), nullptr);
  ta->removeFile(Path("gone.1"));
  EXPECT_THROW(ta->stat(Path("gone.1")), ex::NotFound);
  // Removing a missing object is an error with removeFile, while removeFileIfExist on the next
  // line accepts it.
  EXPECT_THROW(ta->removeFile(Path("gone.1")), ex::NotFound);
  EXPECT_NO_THROW(ta->removeFileIfExist(Path("gone.1")));
  EXPECT_THROW(ta->recvFile(Path("gone.1"), Path(dir_.file("out"))), ex::NotFound);
  // A failed download must not leave an empty or partial file that a later reader could take for
  // the object.
  EXPECT_FALSE(Path(dir_.file("out")).exists());
}

TEST_F(TransferAgentTest, EmptyObjectsUploadAndTruncateTheLocalFile) {
  auto ta = agent();
  const FileInfo up = ta->sendFile(local("empty", ""), Path("e/zero.1"), nullptr);
  EXPECT_EQ(up.getSize(), 0);
  EXPECT_EQ(up.getETag(), "d41d8cd98f00b204e9800998ecf8427e");  // MD5 of nothing
  EXPECT_EQ(ta->stat(Path("e/zero.1")).getSize(), 0);

  // The local file starts with content because an empty download has no bytes to write over it.
  // Unless the file is replaced or truncated, the old text would survive.
  const std::string there = local("old", "old content that must go");
  const FileInfo down = ta->recvFile(Path("e/zero.1"), Path(there));
  EXPECT_EQ(down.getSize(), 0);
  EXPECT_EQ(readFile(there), "");
  ta->recvFile(Path("e/zero.1"), Path(dir_.file("fresh")));
  EXPECT_TRUE(Path(dir_.file("fresh")).exists());
  // An inclusive byte range cannot express zero bytes, so an empty object has to be recognised by
  // its size and not by a ranged GET.
  EXPECT_TRUE(sent("GET").empty());  // described, never fetched
  // Length 0 is refused when the caller asks for it as a range, even though downloading the whole
  // empty object succeeds.
  EXPECT_TRUE(
      endsWith(raisedMessage<ex::InvalidArgument>([&] { ta->recvFileRange(Path("e/zero.1"), Path(there), 0, 0); }),
               "length is 0"));
}

TEST_F(TransferAgentTest, AShortRangeNeverReplacesTheLocalFile) {
  auto ta = agent();
  ta->sendFile(local("src", pattern(50)), Path("short.1"), nullptr);
  const std::string target = local("target", "keep me");
  // The object has 50 bytes, so from offset 10 only 40 are left of the 100 asked for. Those are
  // the actual and expected sizes in the message.
  const std::string message =
      raisedMessage<ex::DataCorrupt>([&] { ta->recvFileRange(Path("short.1"), Path(target), 10, 100); });
  EXPECT_TRUE(endsWith(message, "download remote path[short.1] to local path[" + target +
                                    "], expect size[100], actual size[40], offset[10]"))
      << message;
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_EQ(dirEntries(dir_.path()), (std::set<std::string>{"levels", "src", "target", "test.log"}));

  // A reply cut short mid-body is a failed transfer: retried, then raised; nothing lands.
  cloud().script([&] {
    // The -1 keeps the rule in force for later requests too, so a repeated attempt meets the same
    // cut body.
    Json::Value r = rule("GET", objectPath("short.1"), -1);
    r["truncate_body"] = 5;
    return r;
  }());
  EXPECT_THROW(ta->recvFileRange(Path("short.1"), Path(target), 0, 50), ex::Exception);
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_EQ(dirEntries(dir_.path()), (std::set<std::string>{"levels", "src", "target", "test.log"}));
}

TEST_F(TransferAgentTest, ChecksummedUploadsVerifyBeforeAndAfter) {
  auto ta = agent();
  const std::string data = pattern(9000);
  const std::string good = checksummed("good.buk", data);
  // The positive case: the data matches its stored checksums, and the tag of the object is the MD5
  // of the whole file, not of a segment.
  EXPECT_EQ(ta->sendFileWithChecksum(Path(good), Path("c/good.1"), nullptr, false).getETag(), getMD5Hex(data));

  // Corrupt after the checksums were stored: refused before anything is sent.
  struct Case {
    std::string name;
    bool flag;
    bool verified;
  };
  // In these cases a .buk file is verified even with the flag off, and the .dat file because the
  // flag is on. The .bin file with the flag off is sent without a look at its checksums, so its
  // corruption goes unnoticed.
  for (const Case& c : {Case{"bad.buk", false, true}, Case{"bad.dat", true, true}, Case{"bad.bin", false, false}}) {
    // The PUT checks below count requests, so each case starts with an empty log.
    cloud().clearLog();
    const std::string path = checksummed(c.name, data);
    std::string corrupted = data;
    // Flipping one bit keeps the size at 9000, so only the checksum can reveal the change. Byte
    // 100 lies in the first segment.
    corrupted[100] = static_cast<char>(corrupted[100] ^ 1);
    writeFile(path, corrupted);
    if (c.verified) {
      const std::string message = raisedMessage<ex::DataCorrupt>(
          [&] { ta->sendFileWithChecksum(Path(path), Path("c/" + c.name), nullptr, c.flag); });
      EXPECT_TRUE(endsWith(message, "File corruption detected by MD5 checksum: path=" + path)) << message;
      EXPECT_TRUE(sent("PUT").empty()) << c.name;
    } else {
      EXPECT_NO_THROW(ta->sendFileWithChecksum(Path(path), Path("c/" + c.name), nullptr, c.flag));
      EXPECT_EQ(sent("PUT").size(), 1u);
    }
  }

  // The store reports another tag than the file's MD5: raised, the object stays.
  cloud().script([&] {
    Json::Value r = rule("PUT", objectPath("c/tagged.1"));
    r["etag"] = "00000000000000000000000000000000";
    return r;
  }());
  // The local file is intact and passes the check before sending, so this failure can only come
  // from comparing the tag in the reply.
  const std::string message =
      raisedMessage<ex::DataCorrupt>([&] { ta->sendFileWithChecksum(Path(good), Path("c/tagged.1"), nullptr, true); });
  EXPECT_TRUE(endsWith(message, "File corruption detected by MD5 checksum respond by server: path=" + good)) << message;
  // The mismatch is known only after the store has accepted the body, which is why the object can
  // still be described.
  EXPECT_EQ(ta->stat(Path("c/tagged.1")).getSize(), 9000);
}

TEST_F(TransferAgentTest, UploadRefusals) {
  auto ta = agent();
  const std::string file = local("f", "data");
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { ta->sendFile(Path(""), Path("x"), nullptr); }),
                       "localPath is empty"));
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { ta->sendFile(Path(file), Path(""), nullptr); }),
                       "remoteRPath is empty"));
  EXPECT_THROW(ta->sendFile(Path(dir_.file("missing")), Path("x"), nullptr), ex::FileNotExist);
  EXPECT_TRUE(endsWith(raisedMessage<ex::FileNotExist>([&] { ta->sendFile(Path(dir_.path()), Path("x"), nullptr); }),
                       "[" + dir_.path() + "] is folder"));
  // Each refusal above is decided locally, before an upload request goes out.
  EXPECT_TRUE(sent("PUT").empty());
}

TEST_F(TransferAgentTest, ObjectPathsAreEncodedPerElementAndDotElementsRefused) {
  auto ta = agent();
  const std::string name = "dir/with space/ü#?%.1";
  ta->sendFile(local("f", "payload"), Path(name), nullptr);
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  // Slashes stay as separators while each element is escaped: the space becomes %20, the two UTF-8
  // bytes of ü become %C3%BC, and #, ? and % become %23, %3F and %25. A bare # or ? would end the
  // path and start a fragment or query.
  EXPECT_EQ(puts[0]["target"].asString(), objectPath("dir/with%20space/%C3%BC%23%3F%25.1"));
  EXPECT_EQ(ta->stat(Path(name)).getSize(), 7);
  const auto listing = ta->listDir(Path("dir/with space"));
  ASSERT_EQ(listing.size(), 1u);
  // Listed names come back unescaped and relative to the listed directory.
  EXPECT_EQ(listing.front().getRpath().posix_str(), "ü#?%.1");

  cloud().clearLog();
  // Normalising a URL can fold dot elements, so that a/../x.1 would address x.1, a different
  // object. Empty and absolute paths are refused in the same way.
  for (const char* bad : {"", "/abs/x.1", "a/../x.1", "./x.1", "a/.", "..", "a/./b"}) {
    const std::string message = raisedMessage<ex::InvalidArgument>([&] { ta->stat(Path(bad)); });
    EXPECT_TRUE(endsWith(message, std::string("invalid object path [") + bad + "]")) << message;
    EXPECT_THROW(ta->removeFile(Path(bad)), ex::InvalidArgument) << bad;
  }
  EXPECT_THROW(ta->sendFile(Path(dir_.file("f")), Path("a/../b"), nullptr), ex::InvalidArgument);
  EXPECT_THROW(ta->recvFileRange(Path("../b"), Path(dir_.file("g")), 0, 1), ex::InvalidArgument);
  // The log was cleared before the loop, so an empty one proves that no bad path led to any
  // request.
  EXPECT_TRUE(cloud().log().empty());
}

TEST_F(TransferAgentTest, ListingsPageWithMarkersUntilAnEmptyPage) {
  auto ta = agent();
  const std::string file = local("f", "12345");
  // The last two names share the prefix a/b but not a/b/, so they must stay out of the listing.
  // The two objects below sub must collapse into one directory entry.
  for (const char* name : {"a/b/x.1", "a/b/x.2", "a/b/x.3", "a/b/sub/y.1", "a/b/sub/z.1", "a/bc", "a/b0.1"}) {
    ta->sendFile(Path(file), Path(name), nullptr);
  }
  Json::Value settings;
  // Two entries a page give [sub, x.1], then [x.2, x.3], then nothing. The limit is set after the
  // uploads and before the listing.
  settings["listing_page_size"] = 2;
  cloud().configure(settings);
  cloud().clearLog();

  const std::list<FileInfo> entries = ta->listDir(Path("a/b"));
  std::vector<std::string> seen;
  for (const FileInfo& e : entries) {
    seen.push_back(std::string(e.isDirType() ? "dir " : "reg ") + e.getRpath().posix_str());
    if (e.isRegType()) {
      EXPECT_EQ(e.getSize(), 5);
      EXPECT_TRUE(e.hasMtime());
    }
  }
  // A vector is compared here, so the order across pages counts as well as the names.
  EXPECT_EQ(seen, (std::vector<std::string>{"dir sub", "reg x.1", "reg x.2", "reg x.3"}));

  const auto pages = sent("GET");
  ASSERT_EQ(pages.size(), 3u);  // 2 + 2 entries, then the empty page
  EXPECT_EQ(pages[0]["query_params"]["prefix"][0].asString(), "a/b/");
  EXPECT_EQ(pages[0]["query_params"]["delimiter"][0].asString(), "/");
  EXPECT_EQ(pages[0]["query_params"]["format"][0].asString(), "json");
  EXPECT_FALSE(pages[0]["query_params"].isMember("marker"));
  // The marker is the full name of the last entry on the page before, not the name relative to the
  // listed directory.
  EXPECT_EQ(pages[1]["query_params"]["marker"][0].asString(), "a/b/x.1");
  EXPECT_EQ(pages[2]["query_params"]["marker"][0].asString(), "a/b/x.3");

  // The top level lists with an empty prefix.
  std::set<std::string> top;
  for (const FileInfo& e : ta->listDir(Path(""))) top.insert(e.getRpath().posix_str());
  // All seven objects lie below a, so the delimiter leaves a single top-level entry.
  EXPECT_EQ(top, (std::set<std::string>{"a"}));
}

TEST_F(TransferAgentTest, ListingRepliesThatAreNotArraysAreEmpty) {
  auto ta = agent();
  // No body, a JSON object and an empty array each end the listing without an error.
  for (const char* body : {"", "{}", "[]"}) {
    cloud().script([&] {
      Json::Value r = rule("GET", std::string(objstore_test::kContainerPath) + "/");
      r["status"] = 200;
      r["body"] = body;
      return r;
    }());
    EXPECT_TRUE(ta->listDir(Path("any")).empty()) << body;
  }
  // A store that ignores the marker would page for ever.
  cloud().script([&] {
    Json::Value r = rule("GET", std::string(objstore_test::kContainerPath) + "/", -1);
    r["status"] = 200;
    // The same entry comes back for every page, so the marker cannot move forward and the listing
    // has to raise to end.
    r["body"] = R"([{"name": "q/a.1", "bytes": 1, "last_modified": "2023-01-01T00:00:00.000000"}])";
    return r;
  }());
  EXPECT_THROW(ta->listDir(Path("q")), ex::NetworkError);
}

TEST_F(TransferAgentTest, MissingReplyHeadersRaiseNetworkError) {
  auto ta = agent();
  cloud().script([&] {
    Json::Value r = rule("HEAD", objectPath("h.1"));
    r["status"] = 200;
    // The Etag is supplied so that Last-Modified is the header the message must name.
    r["headers"]["Etag"] = "abc";
    return r;
  }());
  const std::string message = raisedMessage<ex::NetworkError>([&] { ta->stat(Path("h.1")); });
  EXPECT_TRUE(endsWith(message, "reply has no header [Last-Modified]")) << message;
}

// 401 or 502 from the store: a new token only once the interval has passed, then the
// request goes again within the same attempt.
TEST_F(TransferAgentTest, ReauthenticatesOnlyAfterTheInterval) {
  const std::string file = local("f", "abc");
  struct Case {
    const char* name;
    bool expire;  // all tokens stop working (401); else one scripted 502
  };
  for (const Case& c : {Case{"401", true}, Case{"502", false}}) {
    SCOPED_TRACE(c.name);
    cloud().clearLog();
    auto ta = cloudAgent();
    // Construction has already fetched a token, and the interval is measured from that moment.
    const auto firstFetch = ta->getLastReauthTime();
    // This upload creates the object that stat asks for and records the first token, which is read
    // back from the PUT further down.
    ta->sendFile(Path(file), Path(std::string("r/") + c.name + ".1"), nullptr);
    auto fault = [&] {
      if (c.expire) {
        cloud().expireTokens();
      } else {
        Json::Value r = rule("HEAD", objectPath(std::string("r/") + c.name + ".1"));
        r["status"] = 502;
        cloud().script(r);
      }
    };

    // Right after construction: no fetch, the failure goes to the retry policy.
    clock_.advanceMicros(179ull * 1000000);
    fault();
    EXPECT_THROW(ta->stat(Path(std::string("r/") + c.name + ".1")), ex::Exception);
    EXPECT_EQ(tokenFetches(), 1u);
    EXPECT_EQ(ta->getLastReauthTime(), firstFetch);

    clock_.advanceMicros(1ull * 1000000);
    // The scripted 502 was used up by the failed stat, so the fault has to be set again.
    fault();
    const std::string oldToken = CloudStandin::header(sent("PUT")[0], "X-Auth-Token");
    EXPECT_EQ(ta->stat(Path(std::string("r/") + c.name + ".1")).getSize(), 3);
    EXPECT_EQ(tokenFetches(), 2u);
    // The test moves the clock by hand, so the difference is exactly 179 + 1 seconds and needs no
    // tolerance.
    EXPECT_EQ(ta->getLastReauthTime() - firstFetch, std::chrono::seconds(180));
    const auto heads = sent("HEAD");
    ASSERT_GE(heads.size(), 2u);
    // The last two requests are the pair of interest: the first was rejected with the old token,
    // the second repeats it with the new one and succeeds.
    EXPECT_EQ(CloudStandin::header(heads[heads.size() - 2], "X-Auth-Token"), oldToken);
    EXPECT_NE(CloudStandin::header(heads.back(), "X-Auth-Token"), oldToken);
    EXPECT_EQ(heads.back()["status"].asInt(), 200);
  }
}

TEST_F(TransferAgentTest, ReauthIntervalAndAccountChecks) {
  auto ta = cloudAgent();
  EXPECT_TRUE(endsWith(raisedMessage<ex::InvalidArgument>([&] { ta->setReauthInverval(-1); }),
                       "negative reauth interval [-1]"));
  EXPECT_NO_THROW(ta->setReauthInverval(0));

  AuthInfo noId = account();
  noId.accountId.clear();
  // The log is cleared after the agent above fetched its token, so the checks below see only
  // requests made from here on.
  cloud().clearLog();
  EXPECT_TRUE(
      endsWith(raisedMessage<ex::InvalidArgument>([&] { TransferAgent::factory(noId); }), "account id is empty"));
  SwiftInfo given{cloud().baseUrl() + "/v1/AUTH_123456", "korvi-test", "t"};
  // Supplying a storage record does not excuse a missing account id.
  EXPECT_THROW(TransferAgent::factory(noId, given), ex::InvalidArgument);
  EXPECT_TRUE(cloud().log().empty());

  // With a storage record the agent asks the service for nothing.
  auto given_agent = TransferAgent::factory(account(), given);
  EXPECT_TRUE(given_agent->isValid());
  EXPECT_EQ(tokenFetches(), 0u);
  EXPECT_THROW(given_agent->stat(Path("x")), ex::Unauthorized);  // the token is made up
}

// A failed attempt gives its share back without teaching the limiter its speed.
TEST_F(TransferAgentTest, UploadsTakeAShareAndFailedOnesLeaveTheEstimate) {
  auto limiter = std::make_shared<RateLimiter>(1000000, 0.5);
  // This share is taken only to read the estimate before any upload and is given back at once. The
  // same is done after the failure, so the two values can be compared.
  const RateInfo first = limiter->acquire();
  const int64_t before = first.estimatedRate;
  limiter->release(first, RateLimiter::UNLIMIT_RATE);
  auto ta = agent();
  const std::string file = local("f", pattern(1000));
  cloud().script([&] {
    Json::Value r = rule("PUT", objectPath("l.1"));
    r["status"] = 503;
    return r;
  }());
  EXPECT_THROW(ta->sendFile(Path(file), Path("l.1"), limiter), ex::ServiceUnavailable);
  const RateInfo after = limiter->acquire();
  EXPECT_EQ(after.estimatedRate, before);
  limiter->release(after, RateLimiter::UNLIMIT_RATE);
  // The 503 rule applied to one request only, so the same upload now succeeds with the same
  // limiter.
  EXPECT_NO_THROW(ta->sendFile(Path(file), Path("l.1"), limiter));
  EXPECT_EQ(limiter->getWaitingCount(), 0u);
}

}  // namespace
}  // namespace tolvkit

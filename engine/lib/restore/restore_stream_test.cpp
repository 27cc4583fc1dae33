#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/restore/korvi_reader.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/testing/stored_chunks.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/raised_message.h>

namespace {

namespace rs = DedupEngine::API::Restore;
using tolvkit::testing::CloudStandin;

constexpr char kCreatePath[] = "/umbrixa-proxy/restore/v1/stream";
constexpr char kStreamPath[] = "/umbrixa/restore/v1/stream";
constexpr char kFdPath[] = "/umbrixa/restore/v1/stream/fd";
constexpr char kPrivateKeyPath[] = "/umbrixa/backup/v1/key/enc-privatekey";

class RestoreStreamTest : public DedupEngine::testing::RestoreStandinTest {
 protected:
  // The service takes the next creation at once and sends its reply `stall` seconds later ...
  static void scriptSlowCreation(double stall) { cloud().script(creationRule("stall", stall)); }
  // ... or once the test releases the returned rule.
  static std::string holdCreation() { return cloud().script(creationRule("hold", true)); }
  static Json::Value creationRule(const char* modifier, const Json::Value& value) {
    Json::Value rule;
    rule["method"] = "POST";
    rule["path"] = kCreatePath;
    rule[modifier] = value;
    return rule;
  }
  static void awaitCreationArrived() {
    while (restoreEvents().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static std::string tokenOf(const std::string& event) { return event.substr(event.find(' ') + 1); }
};

TEST_F(RestoreStreamTest, WaitInitIsFalseWhileCreatingThenCarriesTheTokenAndReleaseDeletesOnce) {
  const std::string held = holdCreation();
  std::shared_ptr<rs::Stream> stream = rs::StreamAction::create(account("", 0), {"pw", ""});
  rs::StreamAction::init(stream);
  awaitCreationArrived();
  EXPECT_FALSE(rs::StreamAction::waitInit(stream, 0));
  cloud().release(held);
  EXPECT_TRUE(rs::StreamAction::waitInit(stream, rs::Stream::kWaitForever));

  const std::vector<std::string> created = restoreEvents();
  ASSERT_EQ(created.size(), 1u);
  const std::string token = tokenOf(created[0]);
  EXPECT_EQ(created[0], "create " + token);
  EXPECT_EQ(rs::StreamAction::getAuthInfo(stream).dedupToken, token);
  // Own-cache off: the creation names no local repository.
  EXPECT_EQ(cloud().requests(kCreatePath).at(0)["body"].asString(), "null");

  rs::StreamAction::keepAlive(stream);
  stream.reset();
  EXPECT_EQ(restoreEvents(), (std::vector<std::string>{"create " + token, "keep_alive " + token, "delete " + token}));
}

TEST_F(RestoreStreamTest, ReleaseDeletesExactlyTheStreamsTheServiceCreated) {
  enum class Path { NeverStarted, CreationFailed, FinishesDuringRelease, Created, CreatedViaCreateStream };
  struct Case {
    const char* name;
    Path path;
    bool deleted;
  };
  const Case cases[] = {
      {"never started", Path::NeverStarted, false},
      {"creation failed", Path::CreationFailed, false},
      {"creation finishes during release", Path::FinishesDuringRelease, true},
      {"created", Path::Created, true},
      {"createStream", Path::CreatedViaCreateStream, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().clearScript();
    cloud().control("DELETE", "restore");
    std::shared_ptr<rs::Stream> stream;
    switch (c.path) {
      case Path::NeverStarted: stream = rs::StreamAction::create(account("", 0), {}); break;
      case Path::CreationFailed:
        cloud().script(CloudStandin::exceptionRule(kCreatePath, 403, "tolvkit::exception::Unauthorized", "no"));
        stream = rs::StreamAction::create(account("", 0), {});
        rs::StreamAction::init(stream);
        EXPECT_THROW(stream->waitInit(rs::Stream::kWaitForever), tolvkit::exception::Unauthorized);
        break;
      case Path::FinishesDuringRelease:
        scriptSlowCreation(0.2);
        stream = rs::StreamAction::create(account("", 0), {});
        rs::StreamAction::init(stream);
        awaitCreationArrived();
        break;
      case Path::Created:
        stream = rs::StreamAction::create(account("", 0), {});
        rs::StreamAction::init(stream);
        ASSERT_TRUE(stream->waitInit(rs::Stream::kWaitForever));
        break;
      case Path::CreatedViaCreateStream: stream = rs::createStream(account("", 0), {}); break;
    }
    stream.reset();
    const std::vector<std::string> events = restoreEvents();
    if (c.deleted) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0], "create " + tokenOf(events[0]));
      EXPECT_EQ(events[1], "delete " + tokenOf(events[0]));
    } else {
      EXPECT_TRUE(cloud().requests(kStreamPath).empty());
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(RestoreStreamTest, DeletionErrorsStayInTheDestructor) {
  std::shared_ptr<rs::Stream> stream = rs::createStream(account("", 0), {});
  cloud().script(CloudStandin::exceptionRule(kStreamPath, 404, "tolvkit::exception::NotFound", "gone"));
  EXPECT_NO_THROW(stream.reset());
  EXPECT_EQ(cloud().requests(kStreamPath).size(), 1u);
  EXPECT_NE(logText().find("Attempt to remove restore stream but not found"), std::string::npos);
}

TEST_F(RestoreStreamTest, WaitInitWithoutAPendingCreationRaises) {
  std::shared_ptr<rs::Stream> stream = rs::StreamAction::create(account("", 0), {});
  EXPECT_EQ(tolvkit::testing::messageTail(
                tolvkit::testing::raisedMessage<tolvkit::exception::Exception>([&] { stream->waitInit(0); })),
            "no restore stream creation is pending");
}

TEST_F(RestoreStreamTest, TopLevelKeyIsTheGivenPrivateKeyOrTheServicesOnlyRecord) {
  // A given private key wins over the password and contacts nothing.
  const std::unique_ptr<DedupEngine::DecryptKey> given = rs::getTopLevelKey(account("", 0), {"pw", "PEM text"});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(given->key()), given->keySize()), "PEM text");
  EXPECT_TRUE(cloud().log().empty());

  Json::Value record;
  record["dkey_start_idx"] = 0;
  record["key_id"] = 1;
  record["key"] = "k";
  record["master_key_id"] = "mk";
  for (int count : {0, 2}) {
    SCOPED_TRACE(count);
    Json::Value reply(Json::arrayValue);
    for (int i = 0; i < count; ++i) reply.append(record);
    scriptReply("GET", kPrivateKeyPath, "json", reply);
    EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::Exception>([&] {
                rs::getTopLevelKey(account("", 0), {"pw", ""});
              })),
              "Counts of private key should be only 1");
  }
}

TEST_F(RestoreStreamTest, OnlyTheOwningReaderClosesTheDescriptorOnce) {
  std::shared_ptr<rs::Stream> stream = rs::createStream(account("", 0), {});
  Json::Value opened;
  opened["fd"] = 7;
  opened["file_size"] = 12288;
  scriptReply("POST", kFdPath, "json", opened);
  const tolvkit::AuthInfo auth = rs::StreamAction::getAuthInfo(stream);
  {
    DedupEngine::KorviFileReader owner(auth, tolvkit::Path("/docs/a.img"));
    EXPECT_EQ(owner.getFd(), 7);
    EXPECT_EQ(owner.getFileSize(), 12288u);
    {
      DedupEngine::KorviFileReader sharer(auth, owner.getFd());
      EXPECT_EQ(sharer.getFd(), 7);
      EXPECT_EQ(sharer.getFileSize(), 0u);
    }
    for (const Json::Value& r : cloud().requests(kFdPath)) EXPECT_NE(r["method"].asString(), "DELETE");
  }
  std::vector<std::string> closes;
  for (const Json::Value& r : cloud().requests(kFdPath)) {
    if (r["method"].asString() == "DELETE") closes.push_back(r["body"].asString());
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"{\"fd\":7}"}));
  EXPECT_EQ(CloudStandin::header(cloud().requests(kFdPath).at(0), "tolv-restorefile-token"), auth.dedupToken);
}

}  // namespace

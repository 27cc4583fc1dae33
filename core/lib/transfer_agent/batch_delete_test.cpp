// Batch deletion of sequence-numbered objects against the cloud stand-in: which objects
// are chosen, how folders are listed and walked, what the worker meets, and the account
// record the storage access is asked with.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/batch_delete.h>
#include <tolvkit/transfer_agent/transfer.h>
#include <tolvkit/transfer_agent/transfer_worker.h>

#include <tolvkit/testing/object_store_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using objstore_test::endsWith;
using objstore_test::ObjectStoreTest;
using objstore_test::writeFile;
using testing::CloudStandin;
using testing::raisedMessage;

constexpr uint64_t kEvery = std::numeric_limits<uint64_t>::max();

class BatchDeleteTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    writeFile(dir_.file("src"), "v");
    agent_ = TransferAgent::factory(account());
  }

  // Objects below the account's top folder "acct-1".
  void seed(std::initializer_list<const char*> names) {
    for (const char* name : names)
      agent_->sendFile(Path(dir_.file("src")), Path(std::string("acct-1/") + name), nullptr);
    cloud().clearLog();
  }

  // Every object left below the account's folder, walked through the listings.
  std::set<std::string> remaining(const std::string& folder = "acct-1") {
    std::set<std::string> names;
    for (const FileInfo& e : agent_->listDir(Path(folder))) {
      const std::string path = folder + "/" + e.getRpath().posix_str();
      if (e.isDirType()) {
        for (const std::string& inner : remaining(path)) names.insert(inner);
      } else {
        names.insert(path.substr(std::string("acct-1/").size()));
      }
    }
    return names;
  }

  // Objects the worker deleted, in request order, below the account's folder.
  std::vector<std::string> deleted() const {
    std::vector<std::string> names;
    const std::string prefix = objectPath("acct-1/");
    for (const Json::Value& record : sent("DELETE")) names.push_back(record["path"].asString().substr(prefix.size()));
    return names;
  }

  // Listings made (first pages only; later pages carry a marker).
  std::vector<std::string> listings() const {
    std::vector<std::string> prefixes;
    for (const Json::Value& record : sent("GET")) {
      if (!record["query_params"].isMember("marker"))
        prefixes.push_back(record["query_params"]["prefix"][0].asString());
    }
    return prefixes;
  }

  std::shared_ptr<TransferAgent> agent_;
};

TEST_F(BatchDeleteTest, OnlyLowerIdsOfTheSameBaseInTheSameFolder) {
  seed({"a/f.1", "a/f.2", "a/f.3", "a/f.x", "a/g.1", "a/f.1.bak", "a/ff.1", "a/f.0/inner.1", "b/f.1"});
  TransferWorker worker(account(), 2, 8);
  batchDeleteObsoleteSwiftFile(account(), {{Path("a/f"), 3}}, worker);
  worker.flush();
  const std::vector<std::string> gone = deleted();
  EXPECT_EQ(std::set<std::string>(gone.begin(), gone.end()), (std::set<std::string>{"a/f.1", "a/f.2"}));
  EXPECT_EQ(remaining(),
            (std::set<std::string>{"a/f.3", "a/f.x", "a/g.1", "a/f.1.bak", "a/ff.1", "a/f.0/inner.1", "b/f.1"}));
}

TEST_F(BatchDeleteTest, EntriesMergeAndEachFolderIsListedOnce) {
  seed({"a/f.1", "a/f.2", "a/f.4", "a/f.5", "a/g.7", "a/g.300", "b/h.1", "b/h.2"});
  TransferWorker worker(account(), 1, 8);
  batchDeleteObsoleteSwiftFile(account(), {{Path("a/f"), 2}, {Path("b/h"), 2}, {Path("a/g"), kEvery}, {Path("a/f"), 5}},
                               worker);
  worker.flush();
  EXPECT_EQ(listings(), (std::vector<std::string>{"acct-1/a/", "acct-1/b/"}));
  // Map order: a/f, a/g, b/h; within a folder the listing's order.
  EXPECT_EQ(deleted(), (std::vector<std::string>{"a/f.1", "a/f.2", "a/f.4", "a/g.300", "a/g.7", "b/h.1"}));
  EXPECT_EQ(remaining(), (std::set<std::string>{"a/f.5", "b/h.2"}));
  // One agent for the call: one storage-access fetch besides the worker's own.
  EXPECT_EQ(tokenFetches(), 1u + 1u);
}

TEST_F(BatchDeleteTest, FoldersQueueSubFoldersFirstAndKeepNamesWithoutIds) {
  seed({"t/x.1", "t/s/y.2", "t/s/deeper/w.9", "t/z", "t/s/keep", "u/x.1"});
  TransferWorker worker(account(), 1, 8);
  batchDeleteSwiftFolder(account(), Path("t"), worker);
  worker.flush();
  EXPECT_EQ(deleted(), (std::vector<std::string>{"t/s/deeper/w.9", "t/s/y.2", "t/x.1"}));
  EXPECT_EQ(listings(), (std::vector<std::string>{"acct-1/t/", "acct-1/t/s/", "acct-1/t/s/deeper/"}));
  EXPECT_EQ(remaining(), (std::set<std::string>{"t/z", "t/s/keep", "u/x.1"}));
}

TEST_F(BatchDeleteTest, MissingObjectsCountAsDeletedAndAFailedDeletionSurfacesAtFlush) {
  seed({"m/f.1", "m/f.2", "m/f.3"});
  Json::Value gone = rule("DELETE", objectPath("acct-1/m/f.1"));
  gone["status"] = 404;
  cloud().script(gone);
  {
    TransferWorker worker(account(), 1, 8);
    batchDeleteObsoleteSwiftFile(account(), {{Path("m/f"), 3}}, worker);
    EXPECT_NO_THROW(worker.flush());
  }
  EXPECT_EQ(remaining(), (std::set<std::string>{"m/f.1", "m/f.3"}));  // the store said it was gone

  Json::Value broken = rule("DELETE", objectPath("acct-1/m/f.1"), -1);
  broken["status"] = 500;
  cloud().script(broken);
  // The failed deletion stops the worker's pool: it surfaces at the next queuing when the pool is that quick, else
  // at the flush, and is never lost.
  EXPECT_THROW(
      {
        TransferWorker worker(account(), 1, 8);
        batchDeleteObsoleteSwiftFile(account(), {{Path("m/f"), kEvery}}, worker);
        worker.flush();
      },
      ex::ServerInternalError);
}

TEST_F(BatchDeleteTest, InvalidPathsQueueNothing) {
  seed({"a/f.1"});
  TransferWorker worker(account(), 1, 8);
  for (const char* bad : {"", "a/", "../a/f", "/a/f", "a/./f"}) {
    const std::string message = raisedMessage<ex::InvalidArgument>([&] {
      batchDeleteObsoleteSwiftFile(account(), {{Path("a/f"), kEvery}, {Path(bad), 1}}, worker);
    });
    EXPECT_TRUE(endsWith(message, std::string("remoteRFileName [") + bad + "] is invalid")) << message;
  }
  for (const char* bad : {"", "..", "/a"}) {
    const std::string message =
        raisedMessage<ex::InvalidArgument>([&] { batchDeleteSwiftFolder(account(), Path(bad), worker); });
    EXPECT_TRUE(endsWith(message, std::string("remoteDirPath [") + bad + "] is invalid")) << message;
  }
  worker.flush();
  EXPECT_TRUE(deleted().empty());
}

// An account record holding only the id asks for storage access unsigned and without a
// session, which the service refuses; the full record is signed and carries the session.
TEST_F(BatchDeleteTest, TheStorageAccessIsAskedWithTheFullAccount) {
  seed({"k/f.1"});
  TransferWorker worker(account(), 1, 8);
  cloud().clearLog();
  EXPECT_THROW(batchDeleteObsoleteSwiftFile("acct-1", {{Path("k/f"), kEvery}}, worker), ex::NoPerm);
  EXPECT_THROW(batchDeleteSwiftFolder("acct-1", Path("k"), worker), ex::NoPerm);
  const auto refused = cloud().requests(objstore_test::kTokenPath);
  ASSERT_EQ(refused.size(), 2u);
  for (const Json::Value& request : refused) {
    EXPECT_EQ(request["signature"].asString(), "absent");
    EXPECT_EQ(request["status"].asInt(), 403);
  }
  cloud().clearLog();
  batchDeleteObsoleteSwiftFile(account(), {{Path("k/f"), kEvery}}, worker);
  worker.flush();
  EXPECT_EQ(deleted(), (std::vector<std::string>{"k/f.1"}));
  const auto fetches = cloud().requests(objstore_test::kTokenPath);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["signature"].asString(), "valid");
  EXPECT_NE(CloudStandin::header(fetches[0], "Cookie").find("id=sso-secret-42"), std::string::npos);
}

}  // namespace
}  // namespace tolvkit

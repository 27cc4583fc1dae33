// Remote-file metadata against the cloud stand-in: sequence-numbered names resolved to
// their newest object, cached directory listings, and the reconciliation of update.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/remote_file/remote_file_meta.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/transfer_agent/file_info.h>

#include <tolvkit/testing/remote_file_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using remote_file_test::kContainerPath;
using remote_file_test::kRemoteBase;
using remote_file_test::RemoteFileTest;
using testing::raisedMessage;
using Meta = RemoteFileMeta::FileMeta;

constexpr uint64_t ANY = RemoteFileMeta::ANY_SEQUENCE_ID;

FileInfo entry(const std::string& name, int64_t size, bool dir = false) {
  FileInfo info{Path(name)};
  info.setSize(size);
  if (dir) {
    info.setDirType();
  } else {
    info.setRegType();
  }
  return info;
}

bool operator==(const Meta& a, const Meta& b) { return a.seqId == b.seqId && a.size == b.size; }

TEST(RemoteFileMetaBuildMap, KeepsTheNewestObjectOfEverySequenceNumberedName) {
  const std::list<FileInfo> listing = {
      entry("a.7", 70),
      entry("a.5", 50),
      entry("b", 1),
      entry("c.x", 2),
      entry("d.3", 30),
      entry("e.3x", 4),
      entry("sub", 0, true),
      entry("file_map.db.12", 120),
      entry("file_map.db.9", 90),
      entry("f.99999999999999999999", 5),
  };
  const RemoteFileMeta::DirMap map = RemoteFileMeta::_buildMap(listing);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_TRUE(map.at("a") == (Meta{7, 70}));
  EXPECT_TRUE(map.at("d") == (Meta{3, 30}));
  EXPECT_TRUE(map.at("file_map.db") == (Meta{12, 120}));
}

class RemoteFileMetaTest : public RemoteFileTest {
 protected:
  std::unique_ptr<RemoteFileMeta> meta(unsigned capacity = 4) {
    return std::make_unique<RemoteFileMeta>(account(), cacheBase(), kRemoteBase, capacity);
  }
};

TEST_F(RemoteFileMetaTest, ResolvesTheNewestObjectAndListsADirectoryOnce) {
  put("d/file_map.db.11", "eleven");
  put("d/file_map.db.12", "twelve!!!");
  put("d/other.3", "x");
  auto m = meta();
  const Path file = local("d/file_map.db");

  EXPECT_TRUE(m->_lookup(file, ANY) == (Meta{12, 9}));
  EXPECT_EQ(m->lookupSequenceId(file, ANY).posix_str(), local("d/file_map.db.12"));
  EXPECT_EQ(m->lookupSequenceId(file, 12).posix_str(), local("d/file_map.db.12"));
  EXPECT_TRUE(m->_lookup(local("d/other"), ANY) == (Meta{3, 1}));
  EXPECT_EQ(listings("d"), 1u);

  EXPECT_TRUE(raisedMessage<ex::RemoteFile::RemoteFileNotExist>([&] {
                m->_lookup(file, 13);
              }).ends_with("failed to get file size since seq id not match [13][12]"));
  EXPECT_THROW(m->_lookup(file, 11), ex::NoRetryException);
  EXPECT_EQ(listings("d"), 1u);
}

TEST_F(RemoteFileMetaTest, FilesDirectlyBelowTheBaseAreListedFromTheRemoteBase) {
  put("top.4", "abcd");
  auto m = meta();
  EXPECT_TRUE(m->_lookup(local("top"), ANY) == (Meta{4, 4}));
  EXPECT_EQ(listings(""), 1u);
}

TEST_F(RemoteFileMetaTest, AMissingNameIsACacheMissUntilUpdateListsIt) {
  put("d/a.1", "a");
  auto m = meta();
  m->_lookup(local("d/a"), ANY);
  put("d/b.1", "bb");

  EXPECT_TRUE(raisedMessage<ex::RemoteFile::SequenceIdCacheMiss>([&] {
                m->_lookup(local("d/b"), ANY);
              }).ends_with("sequenceid cache miss[" + local("d/b") + "]"));
  EXPECT_EQ(listings("d"), 1u);  // not listed again for a miss

  m->update(local("d/b"));  // new to the cached listing: added, no change raised
  EXPECT_TRUE(m->_lookup(local("d/b"), ANY) == (Meta{1, 2}));
}

TEST_F(RemoteFileMetaTest, UpdateRaisesFileContentChangeOnceForANewerAndThenForADeletedObject) {
  put("d/f.7", "seven");
  auto m = meta();
  const Path file = local("d/f");
  m->update(file);  // nothing cached yet: just lists
  EXPECT_TRUE(m->_lookup(file, ANY) == (Meta{7, 5}));

  put("d/f.8", "eight!!");
  const std::string remote = std::string(kRemoteBase) + "/d/f";
  EXPECT_TRUE(
      raisedMessage<ex::FileContentChange>([&] {
        m->update(file);
      }).ends_with("maybe sequenceid update in server path[" + file.posix_str() + "] remotepath[" + remote + "]"));
  m->update(file);
  EXPECT_TRUE(m->_lookup(file, ANY) == (Meta{8, 7}));

  remove("d/f.7");
  remove("d/f.8");
  EXPECT_TRUE(raisedMessage<ex::FileContentChange>([&] { m->update(file); })
                  .ends_with("maybe remote file been delete in server path[" + file.posix_str() + "] remotepath[" +
                             remote + "]"));
  EXPECT_THROW(m->_lookup(file, ANY), ex::RemoteFile::SequenceIdCacheMiss);
  m->update(file);  // in neither listing now: nothing to report
}

TEST_F(RemoteFileMetaTest, UpdateReconcilesOnlyTheFileItWasAskedFor) {
  put("d/a.1", "a");
  put("d/b.1", "b");
  auto m = meta();
  m->_lookup(local("d/a"), ANY);
  put("d/b.2", "bbbb");
  m->update(local("d/a"));  // b changed too, but only a is reconciled
  EXPECT_TRUE(m->_lookup(local("d/b"), ANY) == (Meta{1, 1}));
  EXPECT_THROW(m->update(local("d/b")), ex::FileContentChange);
  EXPECT_TRUE(m->_lookup(local("d/b"), ANY) == (Meta{2, 4}));
}

TEST_F(RemoteFileMetaTest, AFailedListingLeavesTheCachedListingAsItWas) {
  put("d/f.1", "one");
  auto m = meta();
  m->_lookup(local("d/f"), ANY);
  put("d/f.2", "two!");
  Json::Value fail = rule("GET", std::string(kContainerPath) + "/");
  fail["status"] = 500;
  cloud().script(fail);
  EXPECT_ANY_THROW(m->update(local("d/f")));
  EXPECT_TRUE(m->_lookup(local("d/f"), ANY) == (Meta{1, 3}));
  EXPECT_EQ(listings("d"), 2u);
}

TEST_F(RemoteFileMetaTest, ACapacityOfOneListsEachDirectoryOnEverySwitch) {
  put("x/a.1", "a");
  put("y/b.1", "b");
  auto m = meta(1);
  for (int round = 0; round < 2; ++round) {
    m->_lookup(local("x/a"), ANY);
    m->_lookup(local("x/a"), ANY);
    m->_lookup(local("y/b"), ANY);
  }
  EXPECT_EQ(listings("x"), 2u);
  EXPECT_EQ(listings("y"), 2u);
  m->clear();
  m->_lookup(local("y/b"), ANY);
  EXPECT_EQ(listings("y"), 3u);
}

TEST_F(RemoteFileMetaTest, AZeroCapacityIsRefusedBeforeAnythingIsAsked) {
  EXPECT_TRUE(raisedMessage<ex::Exception>([&] { meta(0); }).ends_with("Invalid empty cache"));
  EXPECT_EQ(tokenFetches(), 0u);
}

}  // namespace
}  // namespace tolvkit

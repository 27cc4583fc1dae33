// Remote-backed files against the cloud stand-in: the registry of caches, opening with
// retries and change detection, and secure reads that retry with recorded pauses and
// swap in a fresh copy when the object changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/remote_file/download_retry.h>
#include <tolvkit/remote_file/remote_downloader.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvkit/testing/remote_file_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using remote_file_test::contentOf;
using remote_file_test::exists;
using remote_file_test::kRemoteBase;
using remote_file_test::RemoteFileTest;
using remote_file_test::writeFile;
using testing::raisedMessage;
using Mode = ScopedRemoteFile::Mode;

const std::vector<double> kTenPauses = {10, 11, 12, 14, 18, 26, 42, 74, 138, 266};

class ScopedRemoteFileTest : public RemoteFileTest {};

TEST_F(ScopedRemoteFileTest, CacheBasesMayNotNestOrRepeat) {
  initCache(false);
  const auto refused = [&](const std::string& base) {
    return raisedMessage<ex::InvalidArgument>(
        [&] { ScopedRemoteFile::initRemote(account(), base, "other", false, 100, Mode::Default, 4); });
  };
  EXPECT_TRUE(
      refused(cacheBase())
          .ends_with("input cacheBase [" + cacheBase() + "] is [" + cacheBase() + "] parent dir or conflict path"));
  EXPECT_TRUE(
      refused(dir_.path())
          .ends_with("input cacheBase [" + dir_.path() + "] is [" + cacheBase() + "] parent dir or conflict path"));
  EXPECT_TRUE(
      refused(local("sub")).ends_with("input cacheBase [" + local("sub") + "] is [" + cacheBase() + "] sub dir"));
  ScopedRemoteFile::initRemote(account(), dir_.file("cache-b"), "other", false, 100, Mode::Default, 4);
  EXPECT_EQ(ScopedRemoteFile::getDownloader(dir_.file("cache-b/f"))->getCacheBase().posix_str(), dir_.file("cache-b"));
  EXPECT_EQ(ScopedRemoteFile::getDownloader(local("f"))->getCacheBase().posix_str(), cacheBase());
  EXPECT_TRUE(ScopedRemoteFile::clearRemote(dir_.file("cache-b")));
  EXPECT_FALSE(ScopedRemoteFile::clearRemote(dir_.file("cache-b")));
}

TEST_F(ScopedRemoteFileTest, OpeningOutsideEveryCacheIsAnInvalidWorkflow) {
  EXPECT_TRUE(raisedMessage<ex::Exception>([&] {
                ScopedRemoteFile(local("f"), false, 1);
              }).ends_with("Invalid workflow: open remote file [" + local("f") + "] without initilize"));
  initCache(false);
  for (const std::string& path : {cacheBase(), cacheBase() + "/", dir_.file("elsewhere/f")}) {
    EXPECT_TRUE(raisedMessage<ex::Exception>([&] {
                  ScopedRemoteFile(path, false, 1);
                }).ends_with("Invalid workflow: file cache base not found or conflict[" + path + "]"))
        << path;
  }
}

TEST_F(ScopedRemoteFileTest, OpensFromTheCacheAfterTheFirstDownload) {
  put("d/f.3", "version three");
  initCache(true);
  {
    ScopedRemoteFile file(local("d/f"), false, 10);
    EXPECT_EQ(contentOf(file), "version three");
    EXPECT_EQ(file.getPath().posix_str(), local("d/f"));
  }
  ScopedRemoteFile again(local("d/f"), false, 10);
  EXPECT_EQ(contentOf(again), "version three");
  EXPECT_EQ(gets("d/f.3").size(), 1u);
  EXPECT_EQ(listings("d"), 1u);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ScopedRemoteFileTest, AFileMissingFromTheListingIsTriedWithPausesThenFileNotExist) {
  put("d/other.1", "x");
  initCache(true);
  const std::string message = raisedMessage<ex::FileNotExist>([&] { ScopedRemoteFile(local("d/f"), false, 3); });
  EXPECT_TRUE(message.ends_with("no such file path[" + local("d/f") + "]")) << message;
  EXPECT_EQ(pauses(), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(listings("d"), 3u);  // every retry refreshes the listing
  EXPECT_NE(logText().find("retry[2] download because SequenceIdCacheMiss what["), std::string::npos);
}

TEST_F(ScopedRemoteFileTest, NoTriesFailAtOnce) {
  put("d/f.1", "x");
  initCache(true);
  EXPECT_THROW(ScopedRemoteFile(local("d/f"), false, 0), ex::FileNotExist);
  EXPECT_TRUE(gets("d/f.1").empty());
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ScopedRemoteFileTest, AnObjectReplacedSinceItWasCachedIsFetchedAfresh) {
  put("d/f.1", "first");
  initCache(true);
  { ScopedRemoteFile file(local("d/f"), false, 10); }
  put("d/f.2", "second!");
  remove("d/f.1");

  ScopedRemoteFile refreshed(local("d/f"), true, 10);  // the listing refresh notices the change
  EXPECT_EQ(contentOf(refreshed), "second!");
  EXPECT_EQ(gets("d/f.2").size(), 1u);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ScopedRemoteFileTest, SecureReadsReturnWhatIsThere) {
  put("d/f.1", "0123456789");
  initCache(true);
  ScopedRemoteFile file(local("d/f"), false, 10);
  char buf[4] = {};
  EXPECT_EQ(file.securePread(buf, 4, 6), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  ASSERT_EQ(file.lseek(2, SEEK_SET), 2);
  EXPECT_EQ(file.secureRead(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(file.lseek(0, SEEK_CUR), 5);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ScopedRemoteFileTest, ASecureReadPastTheEndRetriesTenTimesThenDataCorrupt) {
  put("d/f.1", "0123456789");
  initCache(true);
  ScopedRemoteFile file(local("d/f"), false, 10);
  cloud().clearLog();
  char buf[8];
  const std::string message = raisedMessage<ex::DataCorrupt>([&] { file.securePread(buf, 8, 6); });
  EXPECT_TRUE(message.ends_with("securePread fail maybe you have no such size data on cloud cbBuf[8] offset[6]"))
      << message;
  EXPECT_EQ(pauses(), kTenPauses);
  EXPECT_EQ(listings("d"), 9u);        // every retry lists afresh
  EXPECT_TRUE(gets("d/f.1").empty());  // the unchanged copy is reopened, not fetched again
  EXPECT_NE(logText().find("updateMeta nothing need to update path[" + local("d/f") + "]"), std::string::npos);
  EXPECT_NE(logText().find("retry[9] download because InvaildFileSize what["), std::string::npos);
}

TEST_F(ScopedRemoteFileTest, ASecureReadThatFindsTheObjectReplacedSwapsInAFreshCopy) {
  put("d/f.1", "short");
  initCache(true);
  ScopedRemoteFile file(local("d/f"), false, 10);
  ASSERT_EQ(file.lseek(3, SEEK_SET), 3);
  put("d/f.2", "a longer body");
  remove("d/f.1");

  char buf[13];
  EXPECT_THROW(file.secureRead(buf, 13), ex::FileContentChange);
  EXPECT_EQ(pauses(), (std::vector<double>{10}));
  EXPECT_EQ(file.lseek(0, SEEK_CUR), 3);  // the position went over to the new descriptor
  EXPECT_EQ(file.securePread(buf, 13, 0), 13u);
  EXPECT_EQ(std::string(buf, 13), "a longer body");
  EXPECT_EQ(gets("d/f.2").size(), 1u);
}

TEST_F(ScopedRemoteFileTest, UpdateMetaAndClearingReachTheCacheOfThePath) {
  put("d/f.1", "one");
  initCache(true);
  { ScopedRemoteFile file(local("d/f"), false, 10); }
  ScopedRemoteFile::updateMeta(local("d/f"));
  put("d/f.2", "two");
  EXPECT_THROW(ScopedRemoteFile::updateMeta(local("d/f")), ex::FileContentChange);

  ScopedRemoteFile::clearMeta(dir_.file("unknown"));  // no such cache: nothing happens
  ScopedRemoteFile::clearCache(cacheBase());
  EXPECT_FALSE(exists(local("d/f")));
  const size_t before = listings("d");
  ScopedRemoteFile fresh(local("d/f"), false, 10);
  EXPECT_EQ(contentOf(fresh), "two");
  EXPECT_EQ(listings("d"), before + 1);
  ScopedRemoteFile::clearMeta(cacheBase());
  ScopedRemoteFile::updateMeta(local("d/f"));
  EXPECT_EQ(listings("d"), before + 2);
}

TEST_F(ScopedRemoteFileTest, WithoutSequenceIdsTheObjectHasTheFilesOwnPath) {
  put("plain/file", "as is");
  initCache(false);
  ScopedRemoteFile file(local("plain/file"), false, 10);
  EXPECT_EQ(contentOf(file), "as is");
  EXPECT_TRUE(raisedMessage<ex::Exception>([&] {
                downloader().getRemoteFileSize(local("plain/file"), ScopedRemoteFile::ANY_SEQUENCE_ID, false);
              }).find("useSequenceId must be true") != std::string::npos);
}

TEST(DownloadRetryDecorator, RetriesOnlyTheWaitingKindsOfFailure) {
  testing::RecordingTimeSource clock;
  testing::ScopedTimeSource installed(clock);
  int calls = 0;
  const int result = download_retry_decorator<int>(
      [&](int attempt) {
        ++calls;
        if (attempt == 0) TOLV_THROW(ex::RemoteFile::WaitFileFail, "w");
        if (attempt == 1) TOLV_THROW(ex::RemoteFile::RemoteFileNotExist, "r");
        if (attempt == 2) TOLV_THROW(ex::RemoteFile::InvaildFileSize, "i");
        return 42;
      },
      Path("/p"), 5, true);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>{10, 11, 12}));

  calls = 0;
  EXPECT_THROW(download_retry_decorator<int>(
                   [&](int) -> int {
                     ++calls;
                     TOLV_THROW(ex::RemoteFile::InvaildFileSize, "i");
                   },
                   Path("/p"), 5, false),
               ex::RemoteFile::InvaildFileSize);
  EXPECT_THROW(download_retry_decorator<int>(
                   [&](int) -> int {
                     ++calls;
                     TOLV_THROW(ex::FileContentChange, "c");
                   },
                   Path("/p"), 5, true),
               ex::FileContentChange);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tolvkit

// The remote downloader against the cloud stand-in: one download per local file however
// many threads ask, the hand-over of a failed download, the byte quota, ReuseLocal, the
// one account of the process and the per-thread agents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/remote_file/file_status_monitor.h>
#include <tolvkit/remote_file/remote_downloader.h>
#include <tolvkit/remote_file/scoped_remote_file.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvkit/testing/remote_file_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using remote_file_test::CacheMomentActions;
using remote_file_test::CloudStandin;
using remote_file_test::contentOf;
using remote_file_test::exists;
using remote_file_test::kRemoteBase;
using remote_file_test::OneThread;
using remote_file_test::readFile;
using remote_file_test::RemoteFileTest;
using remote_file_test::writeFile;
using testing::eventually;
using testing::raisedMessage;
using Mode = ScopedRemoteFile::Mode;

ino_t inodeOf(const ScopedFd& file) {
  struct stat st {};
  ::fstat(file.getFd(), &st);
  return st.st_ino;
}

class RemoteDownloaderTest : public RemoteFileTest {
 protected:
  // A rule that holds the next GET of object `name` until the test releases it (then answers
  // `status`, when given); returns its id.
  std::string held(const std::string& name, int status = 0) const {
    Json::Value r = rule("GET", objectPath(std::string(kRemoteBase) + "/" + name));
    r["hold"] = true;
    if (status != 0) r["status"] = status;
    return cloud().script(r);
  }
  ScopedFd prepareWhole(const std::string& relative) {
    return downloader().rangePrepare(local(relative), std::string(kRemoteBase) + "/" + relative, 0,
                                     readFile(dir_.file("upload")).size());
  }

  // Whether the cache is at a moment of `path` on the thread of openBesideADownload.
  bool onTheWaiter(const Path& at, const std::string& path) const {
    return at.posix_str() == path && std::this_thread::get_id() == waiterId_.load();
  }
  // Opens `relative` through ScopedRemoteFile (three tries) into `file` on a thread that
  // waits for another thread's download of it. The GETs of the next `downloads` downloads
  // of it are held, each until that thread waits for it. `file` stays empty when the open
  // fails; the result is its error.
  std::string openBesideADownload(const std::string& relative, std::optional<ScopedRemoteFile>& file,
                                  size_t downloads = 1) {
    RemoteDownloader& d = downloader();
    std::vector<std::string> holds;
    for (size_t i = 0; i < downloads; ++i) holds.push_back(held(relative));
    std::thread downloading([&] { d.prepare(local(relative), std::string(kRemoteBase) + "/" + relative); });
    bool waited = eventually([&] { return d.downloadingCount() == 1; });
    std::string error;
    std::thread waiter([&] {
      waiterId_ = std::this_thread::get_id();
      try {
        file.emplace(local(relative), false, 3);
      } catch (const ex::Exception& e) {
        error = e.what();
      }
    });
    for (size_t i = 0; i < holds.size(); ++i) {
      waited = eventually([&] { return gets(relative).size() == i + 1 && d.waitingCount() == 1; }) && waited;
      cloud().release(holds[i]);
    }
    downloading.join();
    waiter.join();
    waiterId_ = std::thread::id();
    EXPECT_TRUE(waited);
    return error;
  }

 private:
  std::atomic<std::thread::id> waiterId_{};
};

TEST_F(RemoteDownloaderTest, TwoThreadsOpeningOneFileCauseOneGet) {
  put("big", "shared content");
  initCache(false);
  const std::string get = held("big");
  RemoteDownloader& d = downloader();

  std::optional<ScopedFd> first;
  std::optional<ScopedFd> second;
  std::thread downloaderThread([&] { first.emplace(d.prepare(local("big"), "repo/big")); });
  ASSERT_TRUE(eventually([&] { return d.downloadingCount() == 1; }));
  std::thread waiter([&] { second.emplace(d.prepare(local("big"), "repo/big")); });
  const bool waited = eventually([&] { return d.waitingCount() == 1; });
  cloud().release(get);
  EXPECT_TRUE(waited);
  downloaderThread.join();
  waiter.join();

  ASSERT_TRUE(first && second);
  EXPECT_EQ(contentOf(*first), "shared content");
  EXPECT_EQ(contentOf(*second), "shared content");
  EXPECT_EQ(inodeOf(*first), inodeOf(*second));
  EXPECT_EQ(gets("big").size(), 1u);
  EXPECT_EQ(d.downloadingCount(), 0u);
  EXPECT_EQ(d.waitingCount(), 0u);
  EXPECT_EQ(d.trackedCount(), 1u);
  EXPECT_EQ(d.usage(), 14u);

  ScopedFd again = d.prepare(local("big"), "repo/big");  // tracked: no request at all
  EXPECT_EQ(gets("big").size(), 1u);
}

TEST_F(RemoteDownloaderTest, AFailedDownloadFailsTheWaiterAndLeavesNothingBehind) {
  put("f", "0123456789");
  initCache(false);
  const std::string get = held("f", 503);
  RemoteDownloader& d = downloader();

  std::string downloaderError;
  std::string waiterError;
  std::thread downloaderThread([&] {
    try {
      prepareWhole("f");
    } catch (const ex::Exception& e) {
      downloaderError = e.getExceptionName();
    }
  });
  ASSERT_TRUE(eventually([&] { return d.downloadingCount() == 1; }));
  std::thread waiter([&] { waiterError = raisedMessage<ex::RemoteFile::WaitFileFail>([&] { prepareWhole("f"); }); });
  const bool waited = eventually([&] { return d.waitingCount() == 1; });
  cloud().release(get);
  EXPECT_TRUE(waited);
  downloaderThread.join();
  waiter.join();

  EXPECT_FALSE(downloaderError.empty());
  EXPECT_NE(downloaderError, "tolvkit::exception::RemoteFile::WaitFileFail");
  EXPECT_TRUE(waiterError.ends_with("maybe other thread download fail, path[" + local("f") + "] fileStatus[2]"))
      << waiterError;
  EXPECT_EQ(d.downloadingCount(), 0u);
  EXPECT_EQ(d.trackedCount(), 0u);
  EXPECT_FALSE(exists(local("f")));

  ScopedFd file = prepareWhole("f");  // starts afresh
  EXPECT_EQ(contentOf(file), "0123456789");
  EXPECT_EQ(gets("f").size(), 2u);
  EXPECT_EQ(d.trackedCount(), 1u);
}

TEST_F(RemoteDownloaderTest, AMissingObjectIsRemoteFileNotExist) {
  initCache(false);
  const std::string message = raisedMessage<ex::RemoteFile::RemoteFileNotExist>(
      [&] { downloader().rangePrepare(local("none"), "repo/none", 0, 4); });
  EXPECT_TRUE(message.ends_with("cannot download remote path[repo/none] local path[" + local("none") + "]")) << message;
  EXPECT_EQ(downloader().downloadingCount(), 0u);
}

TEST_F(RemoteDownloaderTest, RangesGoToTheirOwnLocalFilesInCreatedFolders) {
  put("f", "abcdefghij");
  initCache(true);
  ScopedFd part = downloader().rangePrepare(local("deep/dir/f/1"), "repo/f", 4, 3);
  EXPECT_EQ(contentOf(part), "efg");
  EXPECT_EQ(ranges("f"), (std::vector<std::string>{"bytes=4-6"}));
}

TEST_F(RemoteDownloaderTest, TheQuotaEvictsTheLeastRecentlyUsedFilesButNeverTheNewOne) {
  put("a", "aaaaaa");
  put("b", "bbbbbb");
  put("c", "cccccccccccccccccccc");
  initCache(false, 10);
  RemoteDownloader& d = downloader();

  ScopedFd a = d.prepare(local("a"), "repo/a");
  ScopedFd b = d.prepare(local("b"), "repo/b");  // 12 > 10: a goes
  EXPECT_FALSE(exists(local("a")));
  EXPECT_EQ(contentOf(a), "aaaaaa");  // still readable through the open descriptor
  EXPECT_EQ(d.usage(), 6u);

  ScopedFd c = d.prepare(local("c"), "repo/c");  // larger than the quota: b goes, c stays
  EXPECT_FALSE(exists(local("b")));
  EXPECT_TRUE(exists(local("c")));
  EXPECT_EQ(d.trackedCount(), 1u);
  EXPECT_EQ(d.usage(), 20u);
}

TEST_F(RemoteDownloaderTest, ClearDropsTrackedFilesAndListings) {
  put("d/f.1", "one");
  put("g.1", "two");
  initCache(true);
  RemoteDownloader& d = downloader();
  d.prepare(local("d/f"), d.getRemotePath(local("d/f"), ScopedRemoteFile::ANY_SEQUENCE_ID, false));
  d.prepare(local("g"), d.getRemotePath(local("g"), ScopedRemoteFile::ANY_SEQUENCE_ID, false));

  d.clear(local("elsewhere"));  // untracked: nothing changes
  EXPECT_EQ(d.trackedCount(), 2u);
  d.clear(local("g"));
  EXPECT_FALSE(exists(local("g")));
  EXPECT_EQ(d.usage(), 3u);

  d.clear();
  EXPECT_FALSE(exists(local("d/f")));
  EXPECT_TRUE(exists(local("d")));  // folders stay
  EXPECT_EQ(d.usage(), 0u);
  d.getRemoteFileSize(local("d/f"), ScopedRemoteFile::ANY_SEQUENCE_ID, false);
  EXPECT_EQ(listings("d"), 2u);  // the listing was dropped too
}

TEST_F(RemoteDownloaderTest, ATrackedFileRemovedBehindTheCachesBackIsDownloadedAgain) {
  put("f", "content");
  initCache(false);
  downloader().prepare(local("f"), "repo/f");
  ASSERT_EQ(::unlink(local("f").c_str()), 0);
  ScopedFd again = downloader().prepare(local("f"), "repo/f");
  EXPECT_EQ(contentOf(again), "content");
  EXPECT_EQ(gets("f").size(), 2u);
  EXPECT_EQ(downloader().trackedCount(), 1u);
}

// An eviction is under way, the old file found still at its name, when a later download of the same file (its
// path spelt otherwise, so that the cache keeps it apart) renames its file into place. What that download put
// at the name stays there, and the download ends well with it.
TEST_F(RemoteDownloaderTest, AnEvictionNeverRemovesAFileALaterDownloadPutAtItsName) {
  put("f", "old content");
  initCache(false);
  RemoteDownloader& d = downloader();
  const std::string path = local("f");
  const std::string spelledOtherwise = local("./f");
  const ino_t old = inodeOf(d.prepare(path, "repo/f"));
  put("f", "new content");

  const std::string get = held("f");
  std::string laterError;
  std::optional<ScopedFd> later;
  std::thread laterDownload([&] {
    try {
      later.emplace(d.prepare(spelledOtherwise, "repo/f"));
    } catch (const ex::Exception& e) {
      laterError = e.what();
    }
  });
  const bool started = eventually([&] { return gets("f").size() == 2 && d.downloadingCount() == 1; });
  // At the removal's moment the old file is at the name and the later download puts its own there.
  std::atomic<bool> reached{false};
  CacheMomentActions moments(nullptr, [&](const Path& at) {
    if (at.posix_str() != path || reached) return;
    cloud().release(get);
    reached = eventually([&] {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && st.st_ino != old;
    });
  });
  if (!started) cloud().release(get);
  d.clear(path);
  laterDownload.join();

  EXPECT_TRUE(started);
  EXPECT_TRUE(reached) << "the later download put no file at the name while the eviction was under way";
  ASSERT_TRUE(later) << laterError;
  EXPECT_EQ(contentOf(*later), "new content");
  ASSERT_TRUE(exists(path));
  EXPECT_EQ(readFile(path), "new content");
  EXPECT_EQ(d.trackedCount(), 1u);
  ScopedFd again = d.prepare(spelledOtherwise, "repo/f");
  EXPECT_EQ(inodeOf(again), inodeOf(*later));
  EXPECT_EQ(gets("f").size(), 2u);  // from the cache
}

// The thread that waited for a download finds the file gone when it comes to open it. It
// downloads it again, within the same try, and the file is back in the cache.
TEST_F(RemoteDownloaderTest, AWaiterWhoseFileWentBeforeItOpenedItDownloadsItAgain) {
  struct Case {
    const char* name;
    std::function<void(RemoteDownloader&, const std::string& path)> takeAway;
  };
  const Case cases[] = {
      {"evicted", [](RemoteDownloader& d, const std::string& path) { d.clear(path); }},
      {"removed", [](RemoteDownloader&, const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
  };
  initCache(false);
  RemoteDownloader& d = downloader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("content of ") + c.name;
    put(c.name, content);
    const std::string path = local(c.name);
    std::atomic<bool> taken{false};
    CacheMomentActions moments(
        [&](const Path& at) {
          if (onTheWaiter(at, path) && !taken.exchange(true)) c.takeAway(d, path);
        },
        nullptr);
    std::optional<ScopedRemoteFile> opened;
    const std::string error = openBesideADownload(c.name, opened);

    EXPECT_TRUE(taken);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(contentOf(*opened), content);
    EXPECT_EQ(gets(c.name).size(), 2u);
    EXPECT_TRUE(exists(path));
    ScopedFd again = d.prepare(path, std::string(kRemoteBase) + "/" + c.name);
    EXPECT_EQ(gets(c.name).size(), 2u);  // from the cache
  }
  EXPECT_TRUE(pauses().empty());
}

// Each download the waiter waits for ends well, but the file leaves the cache before the
// waiter can open it and another download of it is under way: after three the waiter
// gives up with WaitFileFail, and the open's retry, after its pause, gets the file.
TEST_F(RemoteDownloaderTest, AWaiterWhoseFileKeepsGoingGivesUpAfterThreeDownloads) {
  put("f", "content");
  initCache(false);
  RemoteDownloader& d = downloader();
  const std::string path = local("f");

  std::vector<std::thread> downloads;  // grown on the waiter's thread while it opens
  std::atomic<int> handOvers{0};
  CacheMomentActions moments(
      [&](const Path& at) {
        if (!onTheWaiter(at, path) || ++handOvers > 3) return;
        d.clear(path);
        downloads.emplace_back([&] { d.prepare(path, "repo/f"); });
        EXPECT_TRUE(eventually([&] { return d.downloadingCount() == 1; }));
      },
      nullptr);
  std::optional<ScopedRemoteFile> opened;
  const std::string error = openBesideADownload("f", opened, 4);
  for (std::thread& download : downloads) download.join();

  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(contentOf(*opened), "content");
  EXPECT_EQ(handOvers, 4);
  EXPECT_EQ(gets("f").size(), 4u);
  EXPECT_EQ(pauses(), (std::vector<double>{10}));  // one retry of the open
  EXPECT_EQ(d.trackedCount(), 1u);
}

TEST_F(RemoteDownloaderTest, ReuseLocalOpensAnEarlierRunsFileWithoutAGet) {
  put("kept", "remote bytes");
  writeFile(local("kept"), "local bytes");
  initCache(false, 1 << 20, Mode::ReuseLocal);

  ScopedRemoteFile file(local("kept"), false, 1);
  EXPECT_EQ(contentOf(file), "local bytes");
  EXPECT_TRUE(gets("kept").empty());
  EXPECT_EQ(downloader().trackedCount(), 0u);
  EXPECT_EQ(downloader().usage(), 0u);

  put("other", "remote only");
  ScopedRemoteFile fetched(local("other"), false, 1);  // absent locally: downloaded as usual
  EXPECT_EQ(contentOf(fetched), "remote only");
}

TEST_F(RemoteDownloaderTest, DefaultModeDownloadsOverAnEarlierRunsFile) {
  put("kept", "remote bytes");
  writeFile(local("kept"), "local bytes");
  initCache(false);
  ScopedRemoteFile file(local("kept"), false, 1);
  EXPECT_EQ(contentOf(file), "remote bytes");
  EXPECT_EQ(gets("kept").size(), 1u);
}

TEST_F(RemoteDownloaderTest, AnEmptyObjectCannotBePrepared) {
  put("empty.1", "");
  initCache(true);
  const std::string message = raisedMessage<ex::InvalidArgument>([&] { ScopedRemoteFile(local("empty"), false, 3); });
  EXPECT_TRUE(message.ends_with("length is 0")) << message;
  EXPECT_EQ(downloader().downloadingCount(), 0u);
  EXPECT_TRUE(gets("empty.1").empty());
}

TEST_F(RemoteDownloaderTest, AnAccountDifferingInItsCredentialsIsRefused) {
  initCache(false);
  AuthInfo other = account();
  other.ssoId = "another-session";
  const std::string message = raisedMessage<ex::InvalidArgument>(
      [&] { ScopedRemoteFile::initRemote(other, dir_.file("cache2"), "repo2", false, 100, Mode::Default, 4); });
  EXPECT_TRUE(message.ends_with("initRemote auth does not match previously auth with accountID [acct-1]")) << message;

  AuthInfo moreRetries = account(5);
  EXPECT_EQ(RemoteDownloader::ObtainDownloaderAuthInfoIfValid(moreRetries).maxRetry, 5);
  ASSERT_EQ(::mkdir(dir_.file("cache2").c_str(), 0755), 0);
  ScopedRemoteFile::initRemote(moreRetries, dir_.file("cache2"), "repo2", false, 100, Mode::Default, 4);
  EXPECT_TRUE(ScopedRemoteFile::clearRemote(dir_.file("cache2")));
}

TEST_F(RemoteDownloaderTest, AFirstCacheThatCannotBeBuiltDoesNotPinItsAccount) {
  EXPECT_THROW(ScopedRemoteFile::initRemote(account(), cacheBase(), kRemoteBase, false, 0, Mode::Default, 4),
               ex::Exception);
  AuthInfo other = account();
  other.ssoId = "another-session";
  ScopedRemoteFile::initRemote(other, cacheBase(), kRemoteBase, false, 100, Mode::Default, 4);
}

TEST_F(RemoteDownloaderTest, AThreadsAgentOfAFormerAccountIsNotUsedForTheNextOne) {
  put("a", "aaa");
  put("b", "bbb");
  initCache(false);
  OneThread worker;
  worker.run([&] { downloader().prepare(local("a"), "repo/a"); });
  EXPECT_TRUE(ScopedRemoteFile::clearRemote(cacheBase()));

  AuthInfo other = account();
  other.ssoId = "second-session";
  cloud().clearLog();
  ScopedRemoteFile::initRemote(other, cacheBase(), kRemoteBase, false, 1 << 20, Mode::Default, 4);
  worker.run([&] { downloader().prepare(local("b"), "repo/b"); });
  const std::vector<Json::Value> tokens = cloud().requests(objstore_test::kTokenPath);
  ASSERT_EQ(tokens.size(), 2u);  // the cache's listing agent and the worker's new agent
  for (const Json::Value& request : tokens) {
    EXPECT_NE(CloudStandin::header(request, "Cookie").find("second-session"), std::string::npos);
  }
}

TEST(FileExistFlag, RemovesItsFileButNeverANewerOneAtTheSamePath) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "old");
  { FileExistFlag flag(path); }
  EXPECT_FALSE(exists(path));

  writeFile(path, "old");
  auto flag = std::make_unique<FileExistFlag>(path);
  writeFile(dir.file("new"), "new");
  ASSERT_EQ(::rename(dir.file("new").c_str(), path.c_str()), 0);  // a later download took the path
  flag.reset();
  EXPECT_EQ(readFile(path), "new");

  auto gone = std::make_unique<FileExistFlag>(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  gone.reset();  // already missing: nothing to do, nothing raised
}

}  // namespace
}  // namespace tolvkit

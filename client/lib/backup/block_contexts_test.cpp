#include <korvi-daemon/backup/block_contexts.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <korvi-daemon/backup/bad_cluster.h>
#include <korvi-daemon/backup/system_error.h>
#include <korvi-daemon/mac-utils/disk_layout.h>

namespace {

void markNothing(std::vector<uint64_t>&, uint64_t) {}

TEST(BlockContextsTest, ContextsReadNothingAndAnswerNeutrally) {
  CbtContext cbt;
  EXPECT_EQ(cbt.initialize("/dev/disk3s1", "snap-1", "snap-0"), 0);
  UsedContext used;
  EXPECT_EQ(used.initialize("/dev/disk3s1"), 0);

  ExcludedFileContext excluded;
  EXPECT_EQ(excluded.value(), 0u);
  EXPECT_EQ(excluded.initialize("/dev/disk3s1"), 0);
  EXPECT_EQ(excluded.excludeFile("/private/var/vm/sleepimage", markNothing), 0);
  EXPECT_EQ(excluded.bitmap().getBitmapLength(), 0u);
  EXPECT_EQ(excluded.bitmap().getBlockSize(), 0u);
  EXPECT_EQ(excluded.value(), 0u);

  BadClusterContext bad;
  EXPECT_TRUE(bad.getBadCluster().empty());
  EXPECT_EQ(bad.initialize("/dev/disk3s1"), 0);
  for (const ClusterRun& interval : std::vector<ClusterRun>{{0, 1}, {0, UINT64_MAX}, {4096, 8192}}) {
    EXPECT_TRUE(bad.isIntervalIncludeBadCluster(interval.first, interval.second).empty());
  }
  EXPECT_TRUE(bad.getBadCluster().empty());

  EXPECT_TRUE(getExcludedFileFromSnapshot("/Volumes/snap").empty());
  APFSVolume volume;
  volume.identifier = "disk3s1";
  EXPECT_FALSE(isDynamicVolume(volume));
}

TEST(SystemErrorTest, ClassifiesErrorNumbers) {
  struct Case {
    int code;
    bool io;
    int backupLog, restoreLog;
  };
  const std::vector<Case> cases = {
      {EIO, true, 1000, 6006},    {-EIO, false, 1000, 6006}, {ENOENT, false, 7040, 6006}, {EACCES, false, 7038, 6017},
      {EBUSY, false, 7043, 6006}, {0, false, 1000, 6006},    {-1, false, 1000, 6006},     {EPERM, false, 1000, 6006},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIOError(c.code), c.io) << c.code;
    EXPECT_EQ(transferSystemErrorCodeToLogType(c.code), c.backupLog) << c.code;
    EXPECT_EQ(transferSystemErrorCodeToRestoreLogType(c.code), c.restoreLog) << c.code;
  }
}

TEST(SystemErrorTest, EachThreadReadsItsOwnErrno) {
  // Both threads have set their errno before either reads it. The wait spins on an
  // atomic: a blocking wait (latch, futex) may itself leave EAGAIN in errno.
  std::atomic<int> set{0};
  int seen[2] = {0, 0};
  auto readAfterSetting = [&](int index, int code) {
    errno = code;
    set.fetch_add(1);
    while (set.load() < 2) std::this_thread::yield();
    seen[index] = getSystemErrorCode();
  };
  std::thread first(readAfterSetting, 0, EACCES);
  std::thread second(readAfterSetting, 1, ENOENT);
  first.join();
  second.join();
  EXPECT_EQ(seen[0], EACCES);
  EXPECT_EQ(seen[1], ENOENT);
}

}  // namespace

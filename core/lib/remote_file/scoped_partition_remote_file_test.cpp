// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Partitioned remote files against the cloud stand-in: only the partitions a read
// touches are fetched, reads stop at the true end of the file, secure reads refuse short
// partitions, and a changed object drops every partition of the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/remote_file/remote_downloader.h>
#include <tolvkit/remote_file/scoped_partition_remote_file.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvkit/testing/remote_file_test_support.h>

namespace tolvkit {
namespace {

namespace ex = exception;
using remote_file_test::exists;
using remote_file_test::kRemoteBase;
using remote_file_test::readFile;
using remote_file_test::RemoteFileTest;
using remote_file_test::writeFile;
using testing::raisedMessage;
using Mode = ScopedRemoteFile::Mode;
using Strings = std::vector<std::string>;

constexpr uint64_t ANY = ScopedRemoteFile::ANY_SEQUENCE_ID;

class PartitionTest : public RemoteFileTest {
 protected:
  // The ten-byte file "d/f" as object d/f.1, read in partitions of four bytes:
  // 0123 | 4567 | 89.
  void SetUp() override {
    RemoteFileTest::SetUp();
    put("d/f.1", "0123456789");
  }
  std::unique_ptr<ScopedPartitionRemoteFile> open(int64_t offset = 0, int retries = 3, uint64_t blockSize = 4) {
    return std::make_unique<ScopedPartitionRemoteFile>(local("d/f"), ANY, false, offset, blockSize, retries);
  }
  std::string part(uint64_t index) const { return local("d/f/" + std::to_string(index)); }

  // A reader of "d/f" whose tracked partition 1 has lost its last two bytes on disk and
  // is not the open one.
  std::unique_ptr<ScopedPartitionRemoteFile> openWithShortPartition() {
    initCache(true);
    auto file = open();
    char buf[4];
    EXPECT_EQ(file->pread(buf, 4, 4), 4u);  // partition 1 fetched and tracked
    EXPECT_EQ(file->pread(buf, 4, 0), 4u);  // back to partition 0
    EXPECT_EQ(::truncate(part(1).c_str(), 2), 0);
    return file;
  }
};

TEST_F(PartitionTest, AReadFetchesOnlyThePartitionsItTouches) {
  initCache(true);
  auto file = open();
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=0-3"}));
  char buf[12] = {};
  EXPECT_EQ(file->pread(buf, 3, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "345");
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=0-3", "bytes=4-7"}));
  EXPECT_FALSE(exists(part(2)));

  EXPECT_EQ(file->pread(buf, 12, 0), 10u);  // up to the end of the file
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=0-3", "bytes=4-7", "bytes=8-9"}));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(exists(part(i))) << i;
  EXPECT_EQ(readFile(part(2)), "89");
  EXPECT_EQ(file->getSize(), 10);
  EXPECT_EQ(file->getPath().posix_str(), local("d/f"));
}

TEST_F(PartitionTest, ReadingAtTheEndFetchesNothing) {
  initCache(true);
  auto file = open();
  char buf[4];
  EXPECT_EQ(file->pread(buf, 4, 10), 0u);
  EXPECT_EQ(file->pread(buf, 4, 100), 0u);
  EXPECT_EQ(ranges("d/f.1").size(), 1u);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(PartitionTest, OpeningAtAnOffsetOpensThatPartition) {
  initCache(true);
  auto file = open(9);
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=8-9"}));
  char buf[2];
  EXPECT_EQ(file->pread(buf, 2, 8), 2u);  // through the partition already open
  EXPECT_EQ(ranges("d/f.1").size(), 1u);
  EXPECT_EQ(file->pread(buf, 2, 0), 2u);
  EXPECT_EQ(std::string(buf, 2), "01");
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=8-9", "bytes=0-3"}));
}

TEST_F(PartitionTest, OffsetsOutsideTheFileAndABlockSizeOfZeroAreRefused) {
  initCache(true);
  const std::string message = raisedMessage<ex::RemoteFile::InvaildFileSize>([&] { open(10); });
  EXPECT_TRUE(message.ends_with("invaild offset [10] filesize[10]")) << message;
  EXPECT_THROW(open(-1), ex::RemoteFile::InvaildFileSize);
  EXPECT_THROW(open(0, 3, 0), ex::InvalidArgument);
  EXPECT_TRUE(gets("d/f.1").empty());
  EXPECT_TRUE(pauses().empty());
}

TEST_F(PartitionTest, ReadAndSeekMoveTheirOwnPosition) {
  initCache(true);
  auto file = open();
  char buf[4];
  EXPECT_EQ(file->read(buf, 3), 3u);
  EXPECT_EQ(file->secureRead(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(file->lseek(0, SEEK_CUR), 7);
  EXPECT_EQ(file->lseek(0, SEEK_END), 10);
  EXPECT_EQ(file->lseek(-2, SEEK_END), 8);
  EXPECT_EQ(file->read(buf, 4), 2u);
  EXPECT_EQ(file->lseek(5, SEEK_END), 15);  // past the end is allowed
  EXPECT_TRUE(raisedMessage<ex::InvalidArgument>([&] { file->lseek(-1, SEEK_SET); }).ends_with("invaild offset [-1]"));
  EXPECT_TRUE(raisedMessage<ex::InvalidArgument>([&] { file->lseek(0, 3); }).ends_with("not support whence[3]"));
  EXPECT_EQ(file->lseek(0, SEEK_CUR), 15);
}

TEST_F(PartitionTest, ASecureReadThatReachesTheTrueEndKeepsTheShortResult) {
  put("d/even.1", "01234567");  // ends exactly on a partition border
  initCache(true);
  ScopedPartitionRemoteFile even(local("d/even"), ANY, false, 0, 4, 3);
  char buf[12];
  EXPECT_EQ(even.securePread(buf, 12, 0), 8u);
  EXPECT_EQ(std::string(buf, 8), "01234567");
  auto file = open();
  EXPECT_EQ(file->securePread(buf, 12, 2), 8u);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(PartitionTest, ASecureReadStartingPastTheEndRetriesThenDataCorrupt) {
  put("d/even.1", "01234567");
  initCache(true);
  ScopedPartitionRemoteFile even(local("d/even"), ANY, false, 0, 4, 3);
  char buf[4];
  const std::string message = raisedMessage<ex::DataCorrupt>([&] { even.securePread(buf, 4, 8); });
  EXPECT_TRUE(message.ends_with("try to range download but that file[" + local("d/even") +
                                "] range[offset[8]-len[4]] not exist "))
      << message;
  EXPECT_EQ(pauses(), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(even.pread(buf, 4, 8), 0u);  // the plain read just ends there
}

TEST_F(PartitionTest, ASecureReadOfAShortPartitionFetchesItAgain) {
  auto file = openWithShortPartition();
  char buf[4];
  EXPECT_EQ(file->securePread(buf, 4, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=0-3", "bytes=4-7", "bytes=4-7"}));
  EXPECT_EQ(readFile(part(1)), "4567");
}

TEST_F(PartitionTest, AShortPartitionLeftByAnEarlierRunIsFetchedAgainWithReuseLocal) {
  ASSERT_EQ(::mkdir(local("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(local("d/f").c_str(), 0755), 0);
  writeFile(part(1), "45");
  initCache(true, 1 << 20, Mode::ReuseLocal);
  auto file = open();
  char buf[4];
  EXPECT_EQ(file->securePread(buf, 4, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=0-3", "bytes=4-7"}));
  EXPECT_EQ(readFile(part(1)), "4567");
}

TEST_F(PartitionTest, AShortPartitionThatStaysShortIsDataCorrupt) {
  auto file = openWithShortPartition();
  char buf[4];
  Json::Value shortReply = rule("GET", objectPath(std::string(kRemoteBase) + "/d/f.1"));
  shortReply["status"] = 206;  // a complete reply that carries only half the range
  shortReply["body"] = "45";
  shortReply["headers"]["Etag"] = "e";
  shortReply["headers"]["Last-Modified"] = "Sun, 06 Nov 1994 08:49:37 GMT";
  cloud().script(shortReply);

  EXPECT_THROW(file->securePread(buf, 4, 4), ex::DataCorrupt);
  EXPECT_FALSE(exists(part(1)));  // neither the short copy nor a partial download stays tracked
  EXPECT_EQ(downloader().downloadingCount(), 0u);
}

TEST_F(PartitionTest, APlainReadOfAShortPartitionStopsThere) {
  auto file = openWithShortPartition();
  char buf[8];
  EXPECT_EQ(file->pread(buf, 8, 2), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
}

TEST_F(PartitionTest, AChangedObjectDropsEveryPartitionOfTheFile) {
  initCache(true);
  auto file = open();
  char buf[4];
  ASSERT_EQ(file->pread(buf, 4, 4), 4u);
  put("d/f.2", "abcdefghij");
  remove("d/f.1");

  EXPECT_THROW(file->pread(buf, 2, 8), ex::FileContentChange);  // partition 2 of f.1 is gone
  EXPECT_EQ(pauses(), (std::vector<double>{10}));
  EXPECT_FALSE(exists(part(0)));
  EXPECT_FALSE(exists(part(1)));
  EXPECT_EQ(downloader().trackedCount(), 0u);

  auto fresh = open();
  EXPECT_EQ(fresh->pread(buf, 4, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "efgh");
  EXPECT_EQ(ranges("d/f.2"), (Strings{"bytes=0-3", "bytes=4-7"}));
}

TEST_F(PartitionTest, ReadersOfOneFileShareItsPartitions) {
  initCache(true);
  auto first = open();
  auto second = open();
  char buf[10];
  EXPECT_EQ(first->pread(buf, 10, 0), 10u);
  EXPECT_EQ(second->pread(buf, 10, 0), 10u);
  EXPECT_EQ(ranges("d/f.1"), (Strings{"bytes=0-3", "bytes=4-7", "bytes=8-9"}));
}

TEST_F(PartitionTest, APartitionOfAnOlderSequenceIdIsNotServed) {
  initCache(true);
  put("d/f.2", "abcdefghij");
  EXPECT_THROW(ScopedPartitionRemoteFile(local("d/f"), 1, false, 0, 4, 3), ex::NoRetryException);
  ScopedPartitionRemoteFile exact(local("d/f"), 2, true, 0, 4, 3);
  char buf[4];
  EXPECT_EQ(exact.pread(buf, 4, 0), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(PartitionTest, PrefetchFetchesOneMebibytePartition) {
  const std::string body(ScopedPartitionRemoteFile::PREFETCH_BLOCK_SIZE + 10, 'z');
  put("big.4", body);
  initCache(true);
  ScopedPartitionRemoteFile::prefetch(local("big"), 1);
  EXPECT_EQ(ranges("big.4"), (Strings{"bytes=1048576-1048585"}));
  EXPECT_EQ(readFile(local("big/1")), std::string(10, 'z'));
}

}  // namespace
}  // namespace tolvkit

// Record lists read through the remote-file cache from the cloud stand-in give the
// records, and the refusals, of the same file read locally.
#include <gtest/gtest.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/record_iterator.h>
#include <tolvdedup-engine/util/record_write.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <string>
#include <vector>

#include <tolvdedup-engine/testing/record_test_util.h>
#include <tolvkit/testing/remote_file_test_support.h>

namespace {

namespace ex = tolvkit::exception;
using DedupEngine::RecordIterator;
using DedupEngine::testing::ListHeader;
using DedupEngine::testing::readListHeader;
using tolvkit::testing::raisedMessage;

class RemoteRecordFileTest : public tolvkit::remote_file_test::RemoteFileTest {
 protected:
  // A trailer list of `count` records written locally and put into the object `name`.
  std::string putList(const std::string& name, uint64_t count) {
    // The count is part of the file name and the writer refuses existing files, so one test needs
    // a different count for each list.
    const std::string path = dir_.file("src-" + std::to_string(count));
    DedupEngine::RecordWriteAdv writer(path, std::make_unique<ListHeader>(), 4096);
    for (uint64_t i = 0; i < count; ++i) {
      char record[8];
      // Record i holds 3 * i, so a skipped, repeated or shifted record changes the values.
      DedupEngine::be::store64(record, i * 3);
      writer.write(record, 8);
    }
    // Must come before the file is read back: it writes the buffered records, the final header and
    // the trailer.
    writer.flush();
    const std::string bytes = tolvkit::testing::readFile(path);
    put(name, bytes);
    return path;
  }

  static std::vector<uint64_t> records(const std::string& path, bool remote) {
    std::vector<uint64_t> values;
    // Walking to the end includes the CRC comparison in the last advance(), so returned values
    // have passed it.
    for (RecordIterator it(path, remote, readListHeader); !it.isEnd(); it.advance()) {
      values.push_back(DedupEngine::be::load64(it.data()));
    }
    return values;
  }
};

TEST_F(RemoteRecordFileTest, RemoteListGivesTheLocalRecords) {
  const std::string source = putList("lists/a.list", 5000);
  initCache(false);
  const std::vector<uint64_t> remote = records(local("lists/a.list"), true);
  EXPECT_EQ(remote.size(), 5000u);
  EXPECT_EQ(remote, records(source, false));
  // The whole list is expected to arrive with a single request.
  EXPECT_EQ(gets("lists/a.list").size(), 1u);
  EXPECT_EQ(remote, records(local("lists/a.list"), true)) << "read again from the cache";
  // Still one request, so the second pass was served without going back to the store.
  EXPECT_EQ(gets("lists/a.list").size(), 1u);
}

TEST_F(RemoteRecordFileTest, DamagedRemoteListIsRefusedLikeALocalOne) {
  const std::string source = putList("lists/b.list", 10);
  std::string bytes = tolvkit::testing::readFile(source);
  // Records start at byte 64, so this flips a bit in the first record and leaves the header as it
  // was.
  bytes[64] ^= 1;
  put("lists/b.list", bytes);
  // Header plus nine records make 136 bytes, while the header still announces ten, which need 144.
  // The iterator checks the size before any record CRC, so the flipped bit plays no part here.
  put("lists/short.list", bytes.substr(0, 64 + 9 * 8));
  initCache(false);
  // Covers both places of refusal: the constructor for a short file, the last advance() for a
  // wrong CRC.
  const auto lastAdvance = [](const std::string& path, bool remote) {
    return raisedMessage<ex::DataCorrupt>([&] {
      RecordIterator it(path, remote, readListHeader);
      while (!it.isEnd()) it.advance();
    });
  };
  // Looks only for the start of the message, since the two CRC values follow it.
  EXPECT_TRUE(lastAdvance(local("lists/b.list"), true).find("invalid record crc[" + local("lists/b.list") + "]") !=
              std::string::npos);
  EXPECT_TRUE(lastAdvance(local("lists/short.list"), true)
                  .ends_with("invalid file size[136], recNum[10], [" + local("lists/short.list") + "]"));
  EXPECT_THROW(records(local("lists/none.list"), true), ex::NotFound);
}

}  // namespace

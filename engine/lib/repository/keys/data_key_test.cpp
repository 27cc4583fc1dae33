// Data-key files: the writer against the golden files of data_key_golden.py, key-file
// and slot rollover, reference-record merging, refusals and the commit lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_resource_test_support.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/data_key_reader.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using tolvkit::testing::messageTail;
using tolvkit::testing::modeOf;
using tolvkit::testing::raisedMessage;
using tolvkit::testing::readFile;
using Ranges = std::list<RangeRecord>;

// Stand-in for an RSA-wrapped key, as data_key_golden.py makes it.
std::string wrapped(uint64_t id) {
  // The pattern depends on the id, so a key that lands in the wrong slot is noticed: wrapped(2)
  // starts with byte 22, wrapped(99) with 1089 & 0xFF = 65.
  std::string bytes(512, '\0');
  for (size_t j = 0; j < 512; ++j) bytes[j] = static_cast<char>((id * 11 + j * 7) & 0xFF);
  return bytes;
}

// Both ends are included: keys(0, 2) gives ids 0, 1 and 2.
std::list<DataKeyInfo> keys(uint64_t first, uint64_t last) {
  std::list<DataKeyInfo> list;
  for (uint64_t id = first; id <= last; ++id) list.emplace_back(id, wrapped(id));
  return list;
}

// Reads the header back from disk, so the assertions see what was written and not what a writer
// still holds in memory.
DataKeyHeader headerOf(const tolvkit::Path& root, uint64_t fileId) {
  tolvkit::ScopedFd fd(get_header_path_by_file_id(root, fileId), O_RDONLY);
  return DataKeyHeader(fd, OpenAction::Read);
}

// The length is passed explicitly because wrapped keys may contain zero bytes; wrapped(0) even
// starts with one.
std::string slot(const tolvkit::Path& root, uint64_t keyId) {
  unsigned char out[512];
  getEncryptedDataKey(root, keyId, out);
  return std::string(reinterpret_cast<const char*>(out), 512);
}

// Each test works with a "committed" root for the installed state and separate write roots for
// what a writer produces. All of them lie below one temporary directory, so a plain rename can
// install staged files.
class DataKeyTest : public ::testing::Test {
 protected:
  // A fresh root (directory playing the encryption directory) for each use.
  tolvkit::Path root(const std::string& name) {
    const std::string path = dir_.file(name);
    // An existing directory is accepted here, so using a name twice in one test returns the same
    // root with its old files. Tests that need an empty root must choose a new name.
    fs::create_directories(path);
    return tolvkit::Path(path);
  }

  // Writes keys and ranges straight into `committed` (the installed state).
  void commit(const tolvkit::Path& committed, const std::list<DataKeyInfo>& added,
              const std::vector<std::tuple<uint64_t, uint8_t, uint64_t, uint64_t>>& ranges = {}) {
    // The counter gives every call its own stage directory, since flush() refuses to write over
    // files already in its write root.
    const tolvkit::Path stage = root("stage" + std::to_string(++stages_));
    DataKeyWriter writer(committed, stage);
    writer.addEncryptedKey(added);
    // Ranges are half open: {0, 1, 10, 15} gives key 0 the buckets 10 to 14 of stream 1, stored as
    // RangeRecord(1, 10, 5).
    for (const auto& [key, stream, first, end] : ranges) writer.addBucketReference(key, {stream, first, end});
    const DataKeyTempFile files = writer.flush();
    std::list<FileMoved> moves;
    files.getFileMoved(committed, stage, moves);
    // The move's action is ignored here; the rename replaces an existing target, so commit() can
    // also install over older files.
    for (const FileMoved& move : moves) fs::rename(move.src, move.dst);
  }

  tolvkit::testing::TempDir dir_;
  int stages_ = 0;
};

// Pins the on-disk format and permissions of a new key file and its reference file, then the two
// lists a commit works from.
TEST_F(DataKeyTest, NewKeyFileByteForByteOwnerOnly) {
  const tolvkit::Path committed = root("committed");
  const tolvkit::Path write = root("write");
  DataKeyWriter writer(committed, write);
  writer.addEncryptedKey(keys(0, 2));
  writer.addBucketReference(1, {0, 100, 200100});  // four records: 3 x 65535 and 3395
  writer.addBucketReference(2, {1, 10, 15});
  const DataKeyTempFile files = writer.flush();

  EXPECT_EQ(readFile(get_key_path_by_file_id(write, 0).posix_str()),
            testing::readModuleGolden("repository", "datakey_0.dky"));
  EXPECT_EQ(readFile(get_header_path_by_file_id(write, 0).posix_str()),
            testing::readModuleGolden("repository", "datakey_0.drf"));
  EXPECT_EQ(modeOf(get_key_path_by_file_id(write, 0).posix_str()), 0600u);
  EXPECT_EQ(modeOf(get_header_path_by_file_id(write, 0).posix_str()), 0600u);
  EXPECT_EQ(modeOf(tolvkit::Path(write).join(DATAKEY_DIRNAME).posix_str()), 0700u);

  // The reference file comes before the key file, both here and in the move list below.
  const std::list<tolvkit::Path> commitFiles = files.getCommitFile(committed, write);
  ASSERT_EQ(commitFiles.size(), 2u);
  EXPECT_EQ(commitFiles.front().posix_str(), write.posix_str() + "/data_key/0.drf");
  EXPECT_EQ(commitFiles.back().posix_str(), write.posix_str() + "/data_key/0.dky");
  std::list<FileMoved> moves;
  // This only fills the list of moves. The files themselves stay in the write root, which is why
  // the records can still be read from there afterwards.
  files.getFileMoved(committed, write, moves);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves.front().dst, committed.posix_str() + "/data_key/0.drf");
  // A new key file has no committed predecessor, so its move is the kind that does not expect a
  // target to replace.
  EXPECT_EQ(moves.front().action, MoveFile::SAFE_RENAME);
  EXPECT_EQ(modeOf(tolvkit::Path(committed).join(DATAKEY_DIRNAME).posix_str()), 0700u);

  // Four records for key 1 and one for key 2. The long range is cut at buckets 65635, 131170 and
  // 196705, and the last piece runs 3395 buckets up to the exclusive end 200100.
  const Ranges records = getRangeRecords(write, 0, false);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.back(), RangeRecord(1, 10, 5));
  EXPECT_EQ(std::next(records.begin(), 3)->count(), 3395u);
}

// A key file holds 128 keys, so id / 128 selects the file and id % 128 the slot. Ids 250 to 260
// therefore fill slots 122 to 127 of file 1 and go on in slots 0 to 4 of file 2.
TEST_F(DataKeyTest, KeysSpanningTwoKeyFilesRollOver) {
  const tolvkit::Path committed = root("committed");
  commit(committed, keys(128, 249));  // file 1 with k = 122
  EXPECT_EQ(headerOf(committed, 1).getKeyStartIndex(), 122u);

  const tolvkit::Path write = root("write");
  DataKeyWriter writer(committed, write);
  writer.addEncryptedKey(keys(250, 260));
  // The split is already visible before flush(): 250 to 255 extend the existing file, while 256 to
  // 260 begin at slot 0 and so ask for a new one.
  const auto& contexts = writer.contexts();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts.at(1).newKeys.size(), 6u);
  EXPECT_FALSE(contexts.at(1).createNewFile);
  EXPECT_EQ(contexts.at(2).newKeys.size(), 5u);
  EXPECT_TRUE(contexts.at(2).createNewFile);
  const DataKeyTempFile files = writer.flush();

  const DataKeyHeader one = headerOf(write, 1);
  // The start index is the next free slot: 122 old keys plus 6 new ones make 128, which means the
  // file is full.
  EXPECT_EQ(one.getKeyStartIndex(), 128u);
  // Only the key area is taken, 128 slots of 512 bytes; the trailer behind it is not part of the
  // key CRC.
  const std::string data = readFile(get_key_path_by_file_id(write, 1).posix_str()).substr(0, 65536);
  EXPECT_EQ(one.getKeyCrc(), crc32(0, data.data(), data.size()));
  EXPECT_EQ(headerOf(write, 2).getKeyStartIndex(), 5u);
  // The ids cover the first and last old key, the first new key and the last slot. The old ones
  // must be in the staged file too, because it replaces the committed file as a whole.
  for (const uint64_t id : {128u, 200u, 249u, 250u, 255u}) EXPECT_EQ(slot(write, id), wrapped(id)) << id;
  EXPECT_EQ(slot(write, 260), wrapped(260));

  std::list<FileMoved> moves;
  files.getFileMoved(committed, write, moves);
  ASSERT_EQ(moves.size(), 4u);
  // File 1 replaces its committed version and is forced; file 2 is new and must not overwrite
  // anything. Each file contributes two moves, one for its references and one for its keys.
  EXPECT_EQ(moves.front().action, MoveFile::FORCE_RENAME);
  EXPECT_EQ(moves.back().action, MoveFile::SAFE_RENAME);

  // A whole key file: 65536 key bytes and the trailer right behind them.
  const tolvkit::Path full = root("full");
  DataKeyWriter whole(root("empty"), full);
  // Exactly 128 keys fill slots 0 to 127 of file 0, the boundary just before a second file would
  // be needed.
  whole.addEncryptedKey(keys(0, 127));
  EXPECT_TRUE(whole.contexts().at(0).createNewFile);
  whole.flush();
  const std::string file = readFile(get_key_path_by_file_id(full, 0).posix_str());
  EXPECT_EQ(file.substr(65536, 2), "RD");
  EXPECT_EQ(headerOf(full, 0).getKeyStartIndex(), 128u);
}

// Bad arguments are refused by the add and update calls themselves. flush() is never reached in
// this test, so the write root stays without a key directory.
TEST_F(DataKeyTest, RefusalsComeBeforeAnyFileIsTouched) {
  const tolvkit::Path write = root("write");
  DataKeyWriter writer(root("committed"), write);
  std::list<DataKeyInfo> shortKey = keys(0, 1);
  // The key is shortened after construction because the DataKeyInfo constructor refuses a wrong
  // size itself, as checked further down. The writer has to repeat the check for keys changed
  // later.
  shortKey.back().key.pop_back();
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { writer.addEncryptedKey(shortKey); })),
            "Error: key[1] size[511] is not [512]Byte");
  std::list<DataKeyInfo> gap = keys(0, 1);
  gap.emplace_back(3, wrapped(3));
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { writer.addEncryptedKey(gap); })),
            "Error: key id not continuous, key id[3], current key id[1]");
  // A refused list leaves no partial context behind, not even for the valid keys in front of the
  // bad one, so the same writer can still take a correct list.
  EXPECT_TRUE(writer.contexts().empty());
  writer.addEncryptedKey({});  // does not count as the one call
  writer.addEncryptedKey(keys(0, 0));
  // Key 1 would follow key 0 without a gap; it is refused only because this is a second call with
  // keys.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { writer.addEncryptedKey(keys(1, 1)); })),
            "invalid usage: addKey multiple times");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { DataKeyInfo(1, std::string(100, 'x')); })),
            "Error: data key info size[100] is not 512B");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] {
              writer.addBucketReference(5, {1, 10, 9});
            })),
            "Error bucket endId[9] > bucketId [10]");
  // File 0 is about to be created for key 0, so it has no committed keys that could be replaced.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { writer.updateCommittedKey(keys(3, 3)); })),
            "Error: error params for committed key file: key_id[3], fileId[0], createNewFile[1]");
  EXPECT_FALSE(fs::exists(tolvkit::Path(write).join(DATAKEY_DIRNAME).posix_str()));

  DataKeyInfo moved(9, wrapped(9));
  const DataKeyInfo target(std::move(moved));
  // The moved-from key must be empty, so that no second copy of the key bytes stays in the source
  // object.
  EXPECT_TRUE(moved.key.empty());
  EXPECT_EQ(target, DataKeyInfo(9, wrapped(9)));
}

// New ranges are merged with the committed records of the same key file when flush() runs. Within
// a stream they may only continue at or after the old end; other streams are independent of it.
TEST_F(DataKeyTest, ReferenceRecordsMergeBehindTheOldOnes) {
  const tolvkit::Path committed = root("committed");
  commit(committed, keys(0, 0), {{0, 1, 10, 15}});  // old record (1, 10, 5)
  struct Case {
    uint8_t stream;
    uint64_t first, end;
    Ranges expected;  // empty: refused
  };
  // With the old record ending at bucket 15, a range from 15 extends it to count 10, while one
  // from 20 leaves a gap and gets its own record. A range of another stream is placed by stream
  // number. In stream 1 a range that overlaps (12) or lies before the old record (2) is refused.
  const std::vector<Case> cases = {
      {1, 15, 20, {RangeRecord(1, 10, 10)}},
      {1, 20, 25, {RangeRecord(1, 10, 5), RangeRecord(1, 20, 5)}},
      {2, 0, 1, {RangeRecord(1, 10, 5), RangeRecord(2, 0, 1)}},
      {0, 7, 8, {RangeRecord(0, 7, 1), RangeRecord(1, 10, 5)}},
      {1, 12, 17, {}},
      {1, 2, 5, {}},
  };
  for (const Case& c : cases) {
    const tolvkit::Path write = root("merge" + std::to_string(c.stream) + "_" + std::to_string(c.first));
    DataKeyWriter writer(committed, write);
    // Accepted even for the cases that fail later, because the old records are first compared in
    // flush().
    writer.addBucketReference(0, {c.stream, c.first, c.end});
    if (c.expected.empty()) {
      const std::string expected = "invalid new record : stream " + std::to_string(c.stream) + ", bucket " +
                                   std::to_string(c.first) + ", count " + std::to_string(c.end - c.first) +
                                   "stream 1, bucket 10, count 5";
      EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { writer.flush(); })), expected);
      continue;
    }
    const DataKeyTempFile files = writer.flush();
    EXPECT_EQ(getRangeRecords(write, 0, false), c.expected) << c.first;
    // Only the reference file was rewritten; the key file stays as committed.
    EXPECT_EQ(files.getCommitFile(committed, write).size(), 1u);
    EXPECT_FALSE(fs::exists(get_key_path_by_file_id(write, 0).posix_str()));
    // The reference file's header carries the key count, so it must survive a rewrite that adds no
    // key.
    EXPECT_EQ(headerOf(write, 0).getKeyStartIndex(), 1u);
  }
  // A range union longer than one record continues in records of 65535.
  const tolvkit::Path write = root("long");
  DataKeyWriter writer(committed, write);
  // Joined with the old record the range covers buckets 10 to 65549, 65540 in all: one full record
  // of 65535 and a second one from 65545 with the remaining 5.
  writer.addBucketReference(0, {1, 15, 15 + 65535});
  writer.flush();
  EXPECT_EQ(getRangeRecords(write, 0, false), (Ranges{RangeRecord(1, 10, 65535), RangeRecord(1, 65545, 5)}));

  // An empty range adds nothing, but the reference file is still rewritten.
  const tolvkit::Path empty = root("emptyrange");
  DataKeyWriter nothing(committed, empty);
  // Equal ends are a valid empty range, unlike an end below the start, which addBucketReference
  // refuses.
  nothing.addBucketReference(0, {3, 100, 100});
  nothing.flush();
  EXPECT_EQ(getRangeRecords(empty, 0, false), (Ranges{RangeRecord(1, 10, 5)}));
}

// Committed files are checked in flush(), not when keys are handed over: the writers below accept
// their keys first and fail only once they compare them with the stored count or CRC.
TEST_F(DataKeyTest, CommittedKeysAreReplacedInPlaceAndChecked) {
  const tolvkit::Path committed = root("committed");
  commit(committed, keys(0, 3));
  const tolvkit::Path write = root("write");
  DataKeyWriter writer(committed, write);
  // Key 2 gets the bytes of another id, so the replacement can be told apart from the old content.
  // Its neighbour and the key count must stay the same.
  writer.updateCommittedKey({DataKeyInfo(2, wrapped(99))});
  writer.flush();
  EXPECT_EQ(slot(write, 2), wrapped(99));
  EXPECT_EQ(slot(write, 3), wrapped(3));
  EXPECT_EQ(headerOf(write, 0).getKeyStartIndex(), 4u);

  DataKeyWriter beyond(committed, root("beyond"));
  // Slots 0 to 3 are in use, so id 4 is the first one that has nothing to replace.
  beyond.updateCommittedKey({DataKeyInfo(4, wrapped(4))});
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { beyond.flush(); })),
            "key start index, expect [4], current key id [4], get_key_index(key.id)[4] ");

  DataKeyWriter skipping(committed, root("skipping"));
  // Appending must start at the next free slot. Beginning with 5 would leave slot 4 without a key.
  skipping.addEncryptedKey(keys(5, 6));
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { skipping.flush(); })),
            "key start index inconsistent, expect [4], current first add [5], newKeys counts[2]");

  // Committed key bytes that no longer match the key CRC are refused.
  std::string damaged = readFile(get_key_path_by_file_id(committed, 0).posix_str());
  // Byte 700 lies in slot 1, which covers bytes 512 to 1023. Adding key 4 does not touch that
  // slot, yet it is refused because the CRC covers the old keys as well.
  damaged[700] = static_cast<char>(damaged[700] ^ 1);
  // The temporary stream is closed at the end of the statement, so the damaged bytes are on disk
  // before the next writer reads them.
  std::ofstream(get_key_path_by_file_id(committed, 0).posix_str(), std::ios::binary | std::ios::trunc) << damaged;
  DataKeyWriter checked(committed, root("checked"));
  checked.addEncryptedKey(keys(4, 4));
  // rfind with position 0 tests for a prefix; the CRC values that follow are left open.
  EXPECT_EQ(messageTail(raisedMessage<ex::DataCorrupt>([&] { checked.flush(); })).rfind("invalid datakey CRC[", 0), 0u);
}

// Keys starting at slot 0 mean a new file, whatever the committed root holds. flush() still
// succeeds; the existing key file is found when the commit list is asked for.
TEST_F(DataKeyTest, ANewKeyFileMustNotExistAtCommit) {
  const tolvkit::Path committed = root("committed");
  commit(committed, keys(0, 0), {{0, 1, 10, 15}});
  // A leftover reference file: its records are merged, the commit refuses the new file.
  const tolvkit::Path write = root("write");
  DataKeyWriter writer(committed, write);
  writer.addEncryptedKey(keys(0, 1));
  // Bucket 15 continues the old record 10 to 14, which gives count 6.
  writer.addBucketReference(1, {1, 15, 16});
  const DataKeyTempFile files = writer.flush();
  EXPECT_EQ(getRangeRecords(write, 0, false), (Ranges{RangeRecord(1, 10, 6)}));
  const std::string exists = "Key file exists[" + get_key_path_by_file_id(committed, 0).posix_str() + "]";
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { files.getCommitFile(committed, write); })),
            exists);
  // Only the key file left over: no old records, and still refused.
  fs::remove(get_header_path_by_file_id(committed, 0).posix_str());
  const tolvkit::Path again = root("again");
  DataKeyWriter second(committed, again);
  second.addEncryptedKey(keys(0, 1));
  const DataKeyTempFile secondFiles = second.flush();
  // Without a committed reference file there is nothing to merge, and the new file simply holds no
  // records.
  EXPECT_TRUE(getRangeRecords(again, 0, false).empty());
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { secondFiles.getCommitFile(committed, again); })),
      exists);
  // Files in the write root are created exclusively.
  DataKeyWriter third(committed, again);
  third.addEncryptedKey(keys(0, 1));
  EXPECT_THROW(third.flush(), ex::FileExist);
}

}  // namespace
}  // namespace DedupEngine

// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Compositions read through the remote-file cache against the cloud stand-in: the same
// records as a local read, sub-files fetched as the reads reach them, and an object
// replaced between reads read again from its fresh copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/util/chunk_map.h>

#include <tolvdedup-engine/testing/composition_test_util.h>
#include <tolvkit/testing/remote_file_test_support.h>

namespace {

using DedupEngine::ChunkMapRead;
using DedupEngine::CompositionFile;
using DedupEngine::CompositionRead;
using DedupEngine::CompositionWrite;
using DedupEngine::SUB_FILE_SIZE;
using DedupEngine::testing::attributesOfLength;
using DedupEngine::testing::plainMap;
using DedupEngine::testing::subFileExists;
using DedupEngine::testing::writeRecordEndingAt;
using testing::EndsWith;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

constexpr uint8_t kStream = 3;
constexpr uint64_t kSession = 5;
constexpr uint64_t kHead = 64;

// Every map of the prepared record, up to the empty map that ends it.
std::vector<ChunkMapRead> allMaps(CompositionRead& reader) {
  std::vector<ChunkMapRead> maps;
  for (ChunkMapRead map = reader.readMap(); map.getLength() != 0; map = reader.readMap()) maps.push_back(map);
  return maps;
}

class CompositionRemoteTest : public tolvkit::remote_file_test::RemoteFileTest {
 protected:
  void SetUp() override {
    RemoteFileTest::SetUp();
    ASSERT_EQ(::mkdir(localRoot().posix_str().c_str(), 0755), 0);
  }

  // Where the compositions are written before they are uploaded.
  tolvkit::Path localRoot() const { return tolvkit::Path(dir_.file("local")); }
  // The same compositions as the repository in the cache sees them.
  tolvkit::Path remoteRoot() const { return tolvkit::Path(local("Composition")); }

  // The object name below the remote base of sub-file n.
  std::string objectName(uint64_t n, uint64_t sequence) const {
    const std::string full = DedupEngine::getCompositionPath(localRoot(), kStream, kSession, n).posix_str();
    return "Composition" + full.substr(localRoot().posix_str().size()) + "." + std::to_string(sequence);
  }
  // Uploads every local sub-file as the object of `sequence`.
  void upload(uint64_t sequence) {
    for (uint64_t n = 0; subFileExists(localRoot(), kStream, kSession, n); ++n) {
      const tolvkit::Path subFile = DedupEngine::getCompositionPath(localRoot(), kStream, kSession, n);
      put(objectName(n, sequence), tolvkit::testing::readFile(subFile.posix_str()));
    }
  }

  // A first record of `count` plain maps with attributes; returns the record end.
  uint64_t writeFirst(uint64_t count) {
    CompositionWrite writer(localRoot(), kStream, kSession);
    writer.start(6);
    for (uint64_t i = 0; i < count; ++i) writer.step(plainMap(i));
    return writer._end(true, attributesOfLength(40)).second;
  }
};

TEST_F(CompositionRemoteTest, RemoteReadsGiveTheLocalRecordsAcrossSubFiles) {
  uint64_t second = 0;
  {
    CompositionWrite writer(localRoot(), kStream, kSession);
    writeRecordEndingAt(writer, SUB_FILE_SIZE - 16);
    // Its head is split over sub-files 0 and 1.
    second = writer.start(9);
    for (uint64_t i = 0; i < 2049; ++i) writer.step(plainMap(i * 3));
    writer._end(true, attributesOfLength(64));
  }
  ASSERT_EQ(second, SUB_FILE_SIZE - 16);
  upload(1);
  initCache(true, uint64_t{1} << 26);

  CompositionRead localReader(localRoot(), kStream, kSession, false, true);
  CompositionRead remoteReader(remoteRoot(), kStream, kSession, false, true, true);
  for (const uint64_t head : {kHead, second}) {
    EXPECT_EQ(remoteReader.prepare(head), localReader.prepare(head)) << head;
    EXPECT_EQ(allMaps(remoteReader), allMaps(localReader)) << head;
    EXPECT_EQ(remoteReader.getExtentAttr(head), localReader.getExtentAttr(head)) << head;
    remoteReader.prepare(head);
    remoteReader.readEndCheckCRC();
  }
  EXPECT_EQ(remoteReader.getStreamID(), kStream);
  EXPECT_EQ(remoteReader.getSessID(), kSession);

  // Random access reaches a map of the second record and a hole between its maps.
  CompositionRead randomReader(remoteRoot(), kStream, kSession, true, false, true);
  randomReader.prepare(second);
  EXPECT_EQ(randomReader.seekMap(2000 * 3 * DedupEngine::CHUNK_SIZE + 5), plainMap(2000 * 3));
  EXPECT_EQ(randomReader.seekMap(2001 * 3 * DedupEngine::CHUNK_SIZE + DedupEngine::CHUNK_SIZE).getLength(), 0u);
  EXPECT_EQ(randomReader.readMap(), plainMap(2002 * 3));

  // Each sub-file object was fetched once, into the cache, and no read had to pause.
  EXPECT_EQ(gets(objectName(0, 1)).size(), 1u);
  EXPECT_EQ(gets(objectName(1, 1)).size(), 1u);
  const tolvkit::Path subFile = DedupEngine::getCompositionPath(localRoot(), kStream, kSession, 1);
  EXPECT_EQ(tolvkit::testing::readFile(local("Composition/3/5.com/c1")),
            tolvkit::testing::readFile(subFile.posix_str()));
  EXPECT_TRUE(pauses().empty());
}

TEST_F(CompositionRemoteTest, ARemoteCompositionIsReadOnly) {
  writeFirst(3);
  upload(1);
  initCache(true);
  CompositionFile file(remoteRoot(), kStream, kSession, true);
  EXPECT_TRUE(file.isRemote());
  EXPECT_TRUE(file.isReadOnly());
  const std::string refused = "open remote file without readonly flag[" + remoteRoot().posix_str() + "][3][5]";
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { CompositionFile(file, O_RDWR); }), EndsWith(refused));
  const CompositionFile copy(file, 0);
  EXPECT_TRUE(copy.isRemote());
  EXPECT_EQ(copy.getPath().posix_str(), local("Composition/3/5.com/c0"));
}

TEST_F(CompositionRemoteTest, AMissingRemoteSubFileIsNotFound) {
  writeFirst(3);
  upload(1);
  initCache(true);
  EXPECT_THROW(CompositionRead(local("Other"), kStream, kSession, false, false, true), ex::FileNotExist);
}

TEST_F(CompositionRemoteTest, AnObjectReplacedBetweenReadsIsReadAgainFromItsFreshCopy) {
  const uint64_t second = writeFirst(10);
  upload(1);
  initCache(true);
  CompositionRead reader(remoteRoot(), kStream, kSession, false, true, true);
  reader.prepare(kHead);
  EXPECT_EQ(allMaps(reader).size(), 10u);

  // The backup goes on: a second record is appended and the object replaced.
  {
    CompositionWrite writer(localRoot(), kStream, kSession, second, tolvkit::Path());
    EXPECT_EQ(writer.start(7), second);
    for (uint64_t i = 0; i < 2100; ++i) writer.step(plainMap(i));
    writer._end(true, attributesOfLength(30));
  }
  upload(2);
  remove(objectName(0, 1));

  // The held copy is too short for the new record: the listing shows the new object, the
  // fresh copy takes the old one's place and the read is made again there.
  CompositionRead localReader(localRoot(), kStream, kSession, false, true);
  EXPECT_EQ(reader.prepare(second), localReader.prepare(second));
  EXPECT_EQ(pauses(), (std::vector<double>{10}));
  EXPECT_NE(logText().find("file content changed, read again[1][" + local("Composition/3/5.com/c0") + "]"),
            std::string::npos);
  EXPECT_EQ(allMaps(reader), allMaps(localReader));
  EXPECT_EQ(gets(objectName(0, 2)).size(), 1u);
  reader.prepare(kHead);
  reader.readEndCheckCRC();
}

TEST_F(CompositionRemoteTest, AnObjectReplacedAtEveryReadFailsAfterTenReads) {
  const uint64_t second = writeFirst(10);
  const std::string shortBytes =
      tolvkit::testing::readFile(DedupEngine::getCompositionPath(localRoot(), kStream, kSession, 0).posix_str());
  upload(1);
  initCache(true);
  CompositionRead reader(remoteRoot(), kStream, kSession, false, false, true);
  {
    CompositionWrite writer(localRoot(), kStream, kSession, second, tolvkit::Path());
    writer.start(7);
    writer.step(plainMap(0));
    writer._end(true, attributesOfLength(30));
  }
  // Every listing from now on names another object, each as short as the first: every
  // read finds the object replaced again.
  const std::string dir = "repo/Composition/3/5.com/";
  for (uint64_t sequence = 2; sequence <= 12; ++sequence) {
    put(objectName(0, sequence), shortBytes);
    Json::Value entry;
    entry["name"] = dir + "c0." + std::to_string(sequence);
    entry["bytes"] = static_cast<Json::UInt64>(shortBytes.size());
    entry["hash"] = "0";
    entry["last_modified"] = "2026-01-01T00:00:00.000000";
    Json::Value page(Json::arrayValue);
    page.append(entry);
    for (const std::string& body : {tolvkit::fmt::to_string(page), std::string("[]")}) {
      Json::Value reply = rule("GET", std::string(tolvkit::remote_file_test::kContainerPath) + "/");
      reply["query"]["prefix"] = dir;
      reply["status"] = 200;
      reply["body"] = body;
      cloud().script(reply);
    }
  }

  EXPECT_THROW(reader.prepare(second), ex::FileContentChange);
  const std::string path = local("Composition/3/5.com/c0");
  EXPECT_NE(logText().find("file content changed, read again[9][" + path + "]"), std::string::npos);
  EXPECT_EQ(logText().find("file content changed, read again[10]["), std::string::npos);
  // Ten reads, each after one pause, each swapping in the next object.
  EXPECT_EQ(pauses(), std::vector<double>(10, 10));
  for (uint64_t sequence = 2; sequence <= 11; ++sequence) EXPECT_EQ(gets(objectName(0, sequence)).size(), 1u);
  EXPECT_TRUE(gets(objectName(0, 12)).empty());
}

}  // namespace

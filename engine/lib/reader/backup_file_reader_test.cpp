#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/util/segment_info.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/records/bucket_seq_info.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/time/time.h>

#include "stored_chunk_test_support.h"

namespace {

using DedupEngine::CBT;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::SegmentInfo;
namespace rd = DedupEngine::reader;
namespace tex = tolvkit::exception;
using reader_test::addressRun;
using reader_test::plainChunk;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kPiece = 4096;
// Room for 512 pieces, which is the limit a single read runs into below.
constexpr uint32_t kSegmentBytes = 2 * 1024 * 1024;

// A read-segment name of its own per reader of this process.
std::string segmentName() {
  // The process id separates parallel test processes and the counter separates readers inside one.
  static std::atomic<int> next{0};
  return "korvi-reader-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "_readdata";
}

DedupEngine::ChunkInfo rawChunk(uint64_t offset, const std::string& bytes) {
  auto data = std::make_unique<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  return DedupEngine::ChunkInfo(offset, std::move(data), bytes.size());
}

// The bytes a reader wrote to its read segment.
std::string segmentBytes(const std::string& name, uint32_t size) {
  // Opens the segment by name and read-only, and copies the bytes out before the mapping ends with
  // this scope. `size` must not exceed kSegmentBytes.
  tolvkit::ScopedSharedMem segment(name, O_RDONLY, 0, kSegmentBytes, PROT_READ, MAP_SHARED, 0);
  return std::string(static_cast<const char*>(segment.map->cget()), size);
}

std::string cbtList(const Json::Value& answer) {
  std::string text;
  for (const CBT& cbt : rd::MetaResult(answer).cbts) text += cbt.str() + "; ";
  return text;
}

// Compact form offset+length:source. The expectations below show 1 for the previous version, 2 for
// committed chunks and 3 for data still held locally, so "4096+4096:1" means that bytes 4096 to
// 8191 came from the previous version.
std::string sourceList(const Json::Value& answer) {
  std::string text;
  for (const CBT& cbt : rd::MetaResult(answer).cbts) {
    text += std::to_string(cbt.offset) + "+" + std::to_string(cbt.len) + ":" +
            std::to_string(static_cast<int>(cbt.src)) + " ";
  }
  return text;
}

// Test mode: the fetch function hands the plain bytes of chunk i of the file, plainChunk(i), for every address map.
std::unique_ptr<rd::DataWrap> plainFetch(const std::list<ChunkMapRead>& maps) {
  // A map of [4096, 12288) yields chunks 1 and 2. Content follows from the file offset alone, so
  // the addresses play no part.
  std::string bytes;
  for (const auto& map : maps) {
    if (map.isZeroMap()) continue;
    for (uint64_t c = map.getOffset() / kPiece; c < map.getEnd() / kPiece; ++c) bytes += plainChunk(int(c));
  }
  // With only zero maps there is nothing to hand over, which is reported as null rather than as an
  // empty wrap.
  if (bytes.empty()) return nullptr;
  auto wrap = std::make_unique<rd::DataWrap>(static_cast<uint32_t>(bytes.size()));
  std::memcpy(wrap->get(), bytes.data(), bytes.size());
  return wrap;
}

// `reader_` is declared last: its constructor uses the root and the segment name, and its
// destructor joins the worker before the temporary directory goes away.
class ReaderReportsTest : public ::testing::Test {
 protected:
  tolvkit::testing::TempDir dir_;
  const tolvkit::Path root_{dir_.path()};
  const std::string segment_ = segmentName();
  rd::BackupFileReader reader_{root_, 3, segment_, kSegmentBytes, plainFetch};
};

TEST_F(ReaderReportsTest, ReadIsAnsweredOnceThePipelineReachedTheWriteOffset) {
  reader_.open("/f", "");
  reader_.setWriteOff(2 * kPiece);
  reader_.appendData("/f", rawChunk(0, plainChunk(0)));
  reader_.setReadableOff("/f", kPiece);
  Json::Value answer;
  // unitTestRead blocks, so it gets its own thread while this one appends the second piece.
  // Whichever comes first, the worker must hold the answer back until 8192 is readable; an early
  // one could lack the second piece.
  std::thread client([&] { answer = reader_.unitTestRead(0, 2 * kPiece); });
  reader_.appendData("/f", rawChunk(kPiece, plainChunk(1)));
  reader_.setReadableOff("/f", 2 * kPiece);
  client.join();
  ASSERT_FALSE(answer.isMember("err")) << answer.toStyledString();
  const rd::MetaResult result(answer);
  EXPECT_EQ(result.endOffset, 2 * kPiece);
  EXPECT_EQ(result.dataSize, 2 * kPiece);
  // The two pieces adjoin and share a source, so they are reported as one range.
  EXPECT_EQ(cbtList(answer), "offset[0], end offset[8192], is_zero[0], source from[BackupTemp]; ");
  EXPECT_EQ(segmentBytes(segment_, 2 * kPiece), plainChunk(0) + plainChunk(1));
}

TEST_F(ReaderReportsTest, ReportsOutOfOrderAreRefusedAndOtherFilesIgnored) {
  reader_.open("/f", "");
  reader_.setWriteOff(4 * kPiece);
  reader_.appendData("/other", rawChunk(0, plainChunk(9)));  // ignored
  for (int i = 0; i < 4; ++i) reader_.appendData("/f", rawChunk(i * kPiece, plainChunk(i)));
  // One byte past the write offset of 4 * 4096 = 16384 is enough to be refused.
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { reader_.setReadableOff("/f", 4 * kPiece + 1); })),
            "readOff [16385] should not be larger than write offset [16384]");
  reader_.setReadableOff("/other", 4 * kPiece + 1);  // ignored
  // The refused call above left the readable offset at 0, so a commit at 4096 comes too early.
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>([&] { reader_.cleanDataBuffer("/f", kPiece, {}, {}); })),
            "commit offset [4096] should not be larger than read offset [0]");
  reader_.setReadableOff("/f", 4 * kPiece);

  // The first segment moves, the second ends past the commit offset.
  const std::list<SegmentInfo> segments = {
      SegmentInfo(DedupEngine::ChunkType::New, 0, ChunkAddress(2, 9, 100), 1),
      SegmentInfo(DedupEngine::ChunkType::New, kPiece, ChunkAddress(2, 9, 101), 2)};
  // Segment one covers [0, 4096) and is taken over. Segment two holds two chunks from 4096 and so
  // ends at 12288, beyond the commit offset 8192. The exception does not undo the first segment,
  // as the read below shows.
  EXPECT_EQ(messageTail(raisedMessage<tex::Exception>(
                [&] { reader_.cleanDataBuffer("/f", 2 * kPiece, segments.begin(), segments.end()); })),
            "offset [8192] should not smaller than [12288]");
  const Json::Value answer = reader_.unitTestRead(0, 4 * kPiece);
  EXPECT_EQ(sourceList(answer), "0+4096:2 8192+8192:3 ");  // [4096, 8192) was committed but never moved
  // The gap takes no room in the segment: piece 2 follows piece 0 directly, giving 12288 bytes for
  // a 16384-byte request. A client has to place the bytes by walking the ranges.
  EXPECT_EQ(segmentBytes(segment_, 3 * kPiece), plainChunk(0) + plainChunk(2) + plainChunk(3));

  reader_.close();
  // After close a read is answered with an error instead of being left waiting.
  EXPECT_EQ(messageTail(reader_.unitTestRead(4096, 10)["err"]["error_msg"].asString()),
            "file [] has not been prepared req offset [4096], req len [10]");
}

TEST_F(ReaderReportsTest, ReadsStopAtTheReadableEndAndTheSegmentBudget) {
  constexpr uint64_t kChunks = 2048;  // 8 MiB
  reader_.open("/f", "");
  reader_.setWriteOff(kChunks * kPiece);
  for (uint64_t i = 0; i < kChunks; ++i) reader_.appendData("/f", rawChunk(i * kPiece, plainChunk(int(i % 7))));
  reader_.setReadableOff("/f", kChunks * kPiece);
  const rd::MetaResult big(reader_.unitTestRead(0, kChunks * kPiece));
  // Of the 8388608 bytes asked for, 2097152 fit the segment. endOffset stops there too, which
  // tells the client where its next read has to start.
  EXPECT_EQ(big.dataSize, kSegmentBytes);
  EXPECT_EQ(big.endOffset, kSegmentBytes);

  // A read starting at the file's end yields no ranges, yet endOffset covers the full request,
  // 8388608 + 100. The one starting 10 bytes before the end delivers those 10 and stops at
  // 8388608.
  const rd::MetaResult past(reader_.unitTestRead(kChunks * kPiece, 100));
  EXPECT_EQ(past.endOffset, kChunks * kPiece + 100);
  EXPECT_TRUE(past.cbts.empty());
  const rd::MetaResult cut(reader_.unitTestRead(kChunks * kPiece - 10, 100));
  EXPECT_EQ(cut.endOffset, kChunks * kPiece);
  EXPECT_EQ(cut.dataSize, 10u);
}

TEST_F(ReaderReportsTest, PreviousVersionFillsGapsOnlyUpToItsOwnSize) {
  // The old file is 8192 bytes long, in chunks 200 and 201, so it can answer for pieces 0 and 1
  // only.
  reader_test::writeLastVersion(root_, "/docs/old", {addressRun(0, 200, 2)}, 2 * kPiece);
  reader_.open("/f", "/docs/old");
  reader_.setWriteOff(4 * kPiece);
  reader_.appendData("/f", rawChunk(0, plainChunk(0)));
  reader_.appendData("/f", rawChunk(3 * kPiece, plainChunk(3)));
  reader_.setReadableOff("/f", 4 * kPiece);
  // [4096, 12288) is not held locally: the previous version has [4096, 8192), nothing has [8192, 12288).
  const Json::Value answer = reader_.unitTestRead(0, 4 * kPiece);
  ASSERT_FALSE(answer.isMember("err")) << answer.toStyledString();
  // Piece 0 comes from the local buffer although the old version has it too. Piece 2 has no source
  // and is absent from the list, not reported as zeros.
  EXPECT_EQ(sourceList(answer), "0+4096:3 4096+4096:1 12288+4096:3 ");
  EXPECT_EQ(segmentBytes(segment_, 3 * kPiece), plainChunk(0) + plainChunk(1) + plainChunk(3));

  // A previous version that is named but not there makes open itself throw, not a later read.
  EXPECT_EQ(messageTail(raisedMessage<tex::FileNotExist>([&] { reader_.open("/f", "/docs/none"); })),
            "file not exist[" + root_.posix_str() + "][/docs/none]");
}

// Against the stand-in's restore service.
class ReaderCloudTest : public reader_test::RestoreStandinTest {
 protected:
  // A reader whose answers reach this test's io context, as they reach a session's.
  std::unique_ptr<rd::BackupFileReader> makeReader(std::chrono::milliseconds keepAlive = std::chrono::minutes(20)) {
    std::filesystem::create_directories(root_.posix_str());
    // Key id 7 must match the id storePlain puts on its chunks. The default keep-alive of 20
    // minutes keeps renewals out of the event lists that tests compare exactly.
    auto reader = std::make_unique<rd::BackupFileReader>(account(), root_, 3, segment_, kSegmentBytes,
                                                         std::make_unique<DedupEngine::DecryptKey>(key_), 7, "uuid",
                                                         tolvkit::BucketSeqInfo(), keepAlive);
    // The handler runs on the thread that runs io_, here the test's own inside read(), so answer_
    // needs no lock.
    reader->getDoneNotifier()->initJsonParam(&io_, [this](const Json::Value& answer) { answer_ = answer; });
    return reader;
  }
  Json::Value read(rd::BackupFileReader& reader, uint64_t offset, uint64_t length) {
    reader.notifyRead(offset, length);
    io_.restart();
    // Blocks until one handler has run; the work guard keeps it from returning at once while the
    // answer is still on its way. It takes a single handler, so a read must produce exactly one
    // answer.
    io_.run_one();
    return answer_;
  }
  void storePlain(uint16_t idx, int seed) {
    // The 2 goes with ZSTD bytes, as 1 and 0 further down go with LZ4 and uncompressed ones; 7 is
    // the data key id.
    storeChunk(key_, ChunkAddress(2, 9, idx).value(), 2, reader_test::zstd(plainChunk(seed)), 7);
  }
  // File "/f" of 16384 written bytes, the first 8192 committed as chunks 100 and 101.
  void writeAndCommit(rd::BackupFileReader& reader) {
    // A test that reads the committed part has to store chunks 100 and 101 beforehand with the
    // contents of pieces 0 and 1, since committed data is fetched from the service.
    reader.setWriteOff(4 * kPiece);
    for (int i = 0; i < 4; ++i) reader.appendData("/f", rawChunk(i * kPiece, plainChunk(i)));
    reader.setReadableOff("/f", 4 * kPiece);
    const std::list<SegmentInfo> committed = {SegmentInfo(DedupEngine::ChunkType::New, 0, ChunkAddress(2, 9, 100), 2)};
    // Possible only now: the commit offset 8192 may not pass the readable offset, which was just
    // raised to 16384.
    reader.cleanDataBuffer("/f", 2 * kPiece, committed.begin(), committed.end());
  }
  size_t bucketRequests() { return cloud().requests("/umbrixa/restore/v1/stream/bucket_data").size(); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  Json::Value answer_;
  const tolvkit::Path root_{dir_.file("repo")};
  const std::string segment_ = segmentName();
  const std::string key_ = std::string(32, '\x42');
};

TEST_F(ReaderCloudTest, ReadSpansCommittedLocalAndPreviousDataWithOneFetch) {
  storePlain(100, 0);
  storePlain(101, 1);
  // The old version spans addresses 200 to 207, but only 204 to 207 are stored. Taking pieces 0 to
  // 3 from it, instead of from the newer sources, would find no chunk.
  for (uint16_t i = 4; i < 8; ++i) storePlain(200 + i, i);
  reader_test::writeLastVersion(root_, "/docs/f", {addressRun(0, 200, 8)}, 8 * kPiece);
  auto reader = makeReader();
  reader->open("/f", "/docs/f");
  writeAndCommit(*reader);
  cloud().clearLog();

  const Json::Value answer = read(*reader, 0, 8 * kPiece);
  ASSERT_FALSE(answer.isMember("err")) << answer.toStyledString();
  EXPECT_EQ(cbtList(answer),
            "offset[0], end offset[8192], is_zero[0], source from[BackupComposition]; "
            "offset[8192], end offset[16384], is_zero[0], source from[BackupTemp]; "
            "offset[16384], end offset[32768], is_zero[0], source from[LastVersion]; ");
  EXPECT_EQ(rd::MetaResult(answer).dataSize, 8 * kPiece);
  std::string plain;
  for (int i = 0; i < 8; ++i) plain += plainChunk(i);
  EXPECT_EQ(segmentBytes(segment_, 8 * kPiece), plain);
  // Committed chunks 100 and 101 and old chunks 204 to 207 lie in the same bucket, so one request
  // serves both sources.
  EXPECT_EQ(bucketRequests(), 1u);
}

TEST_F(ReaderCloudTest, LostRestoreStreamIsRecreatedWithinFiveTries) {
  storePlain(100, 0);
  storePlain(101, 1);
  auto reader = makeReader();
  reader->open("/f", "");
  writeAndCommit(*reader);
  const std::string first = reader->getKorviToken();
  const char* lost = "tolvkit::exception::server::ConnectionLost";
  const char* bucketPath = "/umbrixa/restore/v1/stream/bucket_data";

  // One scripted failure: the read succeeds on its second attempt, under a new token and after a
  // single recorded wait of 10 seconds.
  cloud().script(tolvkit::testing::CloudStandin::exceptionRule(bucketPath, 500, lost, "lost", 1));
  const Json::Value answer = read(*reader, 0, 2 * kPiece);
  ASSERT_FALSE(answer.isMember("err")) << answer.toStyledString();
  EXPECT_EQ(segmentBytes(segment_, 2 * kPiece), plainChunk(0) + plainChunk(1));
  EXPECT_NE(reader->getKorviToken(), first);
  EXPECT_EQ(restoreEvents(), (std::vector<std::string>{"create " + first, "create " + reader->getKorviToken()}));
  EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>{10});

  // Six failures use up the first attempt and the five retries. The new waits 10, 11, 12, 14 and
  // 18 exceed the base of 10 by 0, 1, 2, 4 and 8; the leading 10 in the list belongs to the
  // previous read.
  cloud().script(tolvkit::testing::CloudStandin::exceptionRule(bucketPath, 500, lost, "lost", 6));
  const Json::Value failed = read(*reader, 0, 2 * kPiece);
  EXPECT_EQ(failed["err"]["name"].asString(), lost);
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{10, 10, 11, 12, 14, 18}));
  EXPECT_NE(logText().find("Still failed to execute function after re-creating restore stream: max retry[5]"),
            std::string::npos);
  // The worker still serves.
  EXPECT_FALSE(read(*reader, 0, 2 * kPiece).isMember("err"));
}

TEST_F(ReaderCloudTest, KeepAliveRenewsTheStreamAndAFailedOneFailsNoRead) {
  cloud().script(tolvkit::testing::CloudStandin::exceptionRule("/umbrixa/restore/v1/stream/keep_alive", 404,
                                                               "tolvkit::exception::NotFound", "gone", 1));
  auto reader = makeReader(std::chrono::milliseconds(20));
  const std::string token = reader->getKorviToken();
  // The failed keep-alive waits out its back-off; its answer is no read's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the failure has happened, so that the read below is known to come after it. The
  // deadline keeps the test from hanging if no keep-alive is sent.
  while (cloud().scriptState()[0]["hits"].asInt() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(cloud().scriptState()[0]["hits"].asInt(), 1);
  reader->open("/f", "");
  reader->setWriteOff(kPiece);
  reader->appendData("/f", rawChunk(0, plainChunk(0)));
  reader->setReadableOff("/f", kPiece);
  // read() takes one handler: had the failed keep-alive posted an answer, it would be picked up
  // here in place of the read's.
  EXPECT_FALSE(read(*reader, 0, kPiece).isMember("err"));
  const std::string log = logText();
  EXPECT_NE(log.find("Restore stream keepalive: token[" + tolvkit::fmt::maskSecret(token) + "]"), std::string::npos);
  // The log may identify the stream by its masked token only.
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ReaderCloudTest, KeepAlivesFollowTheInterval) {
  auto reader = makeReader(std::chrono::milliseconds(20));
  const std::string keepAlive = "keep_alive " + reader->getKorviToken();
  auto count = [&] {
    const auto events = restoreEvents();
    return std::count(events.begin(), events.end(), keepAlive);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Two show that the renewal repeats; more are allowed, since another may arrive between the loop
  // and this check.
  EXPECT_GE(count(), 2);
}

TEST_F(ReaderCloudTest, DestructionEndsTheStreamOnceAndQuietlyWhenTheServiceIsDown) {
  auto reader = makeReader();
  const std::string token = reader->getKorviToken();
  reader.reset();
  EXPECT_EQ(restoreEvents(), (std::vector<std::string>{"create " + token, "delete " + token}));

  reader = makeReader();
  Json::Value drop;
  drop["method"] = "DELETE";
  drop["path"] = "/umbrixa/restore/v1/stream";
  drop["close"] = true;
  drop["times"] = -1;
  cloud().script(drop);
  // Forgets the creation of the second reader, so the count below sees the deletion alone.
  cloud().clearLog();
  EXPECT_NO_THROW(reader.reset());
  // One request and no recorded wait: a failed deletion is not retried, so a service that is down
  // adds no back-off to destruction.
  EXPECT_EQ(cloud().requests("/umbrixa/restore/v1/stream").size(), 1u);
  EXPECT_TRUE(clock_.sleptSeconds().empty());
}

TEST_F(ReaderCloudTest, PreviousVersionRunsDecodeOnceAndRepeat) {
  // Chunks 0-2: one LZ4 chunk standing three times; 3-4 zero; 5 stored as is; 6 under another data key.
  storeChunk(key_, ChunkAddress(2, 9, 250).value(), 1, reader_test::lz4(plainChunk(10)), 7);
  storeChunk(key_, ChunkAddress(2, 9, 300).value(), 0, plainChunk(11), 7);
  storeChunk(key_, ChunkAddress(2, 9, 400).value(), 0, plainChunk(12), 8);
  // In the first map one chunk is followed by 2 repeats, so it fills [0, 12288).
  reader_test::writeLastVersion(root_, "/docs/f",
                                {ChunkMapRead(0, ChunkAddress(2, 9, 250), 1, 2, false),
                                 ChunkMapRead(3 * kPiece, 2, false), addressRun(5, 300, 1), addressRun(6, 400, 1)},
                                7 * kPiece);
  auto reader = makeReader();
  reader->open("/f", "/docs/f");

  const Json::Value answer = read(*reader, 0, 6 * kPiece);
  ASSERT_FALSE(answer.isMember("err")) << answer.toStyledString();
  EXPECT_EQ(sourceList(answer), "0+12288:1 12288+8192:1 20480+4096:1 ");
  EXPECT_EQ(rd::MetaResult(answer).cbts[1].isZero, true);
  // Three copies and the uncompressed chunk make 16384 bytes; the 8192 zero bytes are reported as
  // a range but not written to the segment.
  EXPECT_EQ(rd::MetaResult(answer).dataSize, 4 * kPiece);
  EXPECT_EQ(segmentBytes(segment_, 4 * kPiece), plainChunk(10) + plainChunk(10) + plainChunk(10) + plainChunk(11));

  // Piece 6 starts at 6 * 4096 = 24576. Its key id 8 differs from the reader's 7, and the read
  // fails naming both ids rather than returning bytes decrypted with the wrong key.
  EXPECT_EQ(messageTail(read(*reader, 6 * kPiece, kPiece)["err"]["error_msg"].asString()),
            "data key id not match: dataKeyId[7], ckMeta.dataKeyId[8], chunk map[offset:24576, len:4096, type:0]");
}

}  // namespace

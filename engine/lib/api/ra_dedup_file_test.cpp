/*
 * Drives RADedupFile against the fixture's worker, which records opens, writes and commands and
 * answers reads with what a test has set. Image bytes come from a generator that makes each
 * segment depend on its offset and a salt, so expected content can be rebuilt for any range. The
 * tests follow a file from its argument checks through buffered writes, cached reads and the
 * two-file checkpoint to failure and destruction. Counts of recorded commands show whether the
 * engine was asked or a buffer or cache answered. Most tests share the helpers that start an
 * action and wait for it without a time limit.
 */
#include <tolvdedup-engine/api/ra_dedup_file.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>

#include <tolvdedup-engine/rafile/range_buffer.h>
#include <tolvdedup-engine/reader/read_range.h>
#include <tolvdedup-engine/util/exception.h>

#include "stream_test_fixture.h"

namespace DedupEngine::API::testing {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::ChargeInfo;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint64_t kRaMiB = 1u << 20;
// The two salts mark original and rewritten data; each has its own texture in raFill.
constexpr uint64_t kRaFirst = 0x1111;
constexpr uint64_t kRaSecond = 0x2222;

// Bytes that depend on their image offset and a salt, so that a misplaced or stale segment shows:
// a random 4 KiB texture per salt, each segment starting with its own offset.
void raFill(char* out, uint64_t offset, uint64_t length, uint64_t salt) {
  // Built once from a fixed seed, so the bytes are the same in every run. The generator's state
  // carries over from the first texture to the second, which makes them differ.
  static const auto textures = [] {
    std::array<std::string, 2> made;
    uint64_t x = 88172645463325252ULL;
    for (std::string& texture : made) {
      texture.resize(SEGDATA_SIZE);
      for (char& c : texture) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
    }
    return made;
  }();
  // Every salt but kRaFirst gets the second texture, so a third salt would differ from kRaSecond
  // in the stamps alone.
  const std::string& texture = textures[salt == kRaFirst ? 0 : 1];
  const uint64_t end = offset + length;
  for (uint64_t at = offset; at < end;) {
    // The range may begin inside a segment. For offset 8292 the segment starts at 8192, and the
    // copy below takes the stamped segment from byte 100 on.
    const uint64_t segment = alignment_to_segdata_start(at);
    const uint64_t to = std::min(end, segment + SEGDATA_SIZE);
    char stamped[SEGDATA_SIZE];
    // Mixes position and salt, so the first bytes of a segment show both where it belongs and
    // which write it came from.
    const uint64_t stamp = segment ^ salt;
    // The whole segment is built before a slice is taken, so a range that starts or ends inside
    // the stamp still gets the right part of it.
    std::memcpy(stamped, texture.data(), SEGDATA_SIZE);
    std::memcpy(stamped, &stamp, sizeof(stamp));
    std::memcpy(out + (at - offset), stamped + (at - segment), to - at);
    at = to;
  }
}

// Gives the same bytes however a range is cut: raBytes(8192, 100) followed by raBytes(8292, 100)
// equals raBytes(8192, 200) for one salt.
std::string raBytes(uint64_t offset, uint64_t length, uint64_t salt) {
  std::string out(length, '\0');
  raFill(out.data(), offset, length, salt);
  return out;
}

DedupFile::BeginParams raParams(const std::string& path, const std::string& last = "", uint64_t flag = 0) {
  DedupFile::BeginParams params;
  params.path = path;
  params.osName = "Mac OS";
  params.lastVersionFilePath = last;
  params.extraFlag = flag;
  params.targetID = "target-7";
  return params;
}

DedupFile::EndParams raEnd(uint64_t size) { return DedupFile::EndParams{size, false, "", true}; }

size_t raCount(const std::vector<int>& commands, int cmd) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), cmd));
}

class RADedupFileTest : public StreamTest {
 protected:
  static void writeAndWait(RADedupFile& file, uint64_t offset, const std::string& data) {
    file.write(offset, data.data(), data.size(), DataType::DATA);
    // LLONG_MIN waits without limit, so a slow machine cannot turn this into a timeout; an error
    // from the action is thrown out of the helper.
    ASSERT_TRUE(file.waitWrite(LLONG_MIN));
  }
  static std::string readAndWait(RADedupFile& file, uint64_t offset, uint64_t length) {
    // Filled with a byte that is neither zero nor test data, so a part the read left untouched is
    // not mistaken for zeros.
    std::string out(length, '\x55');
    file.read(offset, out.data(), length);
    EXPECT_TRUE(file.waitRead(LLONG_MIN));
    return out;
  }
  static void commit(RADedupFile& file, uint64_t size) {
    file.checkpoint(raEnd(size));
    ASSERT_TRUE(file.waitCheckpoint(LLONG_MIN));
  }
  // Log lines of the file actions go to a private log; read it with loggedText().
  void startLog() {
    // The levels file has to exist before the logger is initialized with its path.
    std::ofstream(dir_.file("levels")) << "default_component=6\n";
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("engine.log"), dir_.file("levels"), "", 10,
                                 Logger::THREAD_SAFE),
              0);
  }
  std::string loggedText() {
    // Ends logging before the file is read, so call this after the last action whose lines matter.
    Logger::Destroy(Logger::DEFAULT_NAME);
    return tolvkit::testing::readFile(dir_.file("engine.log"));
  }
};

// The version is the folder number times 100 plus the sequence, so 7 and 250 give 950. "_{x}"
// holds no digits, so it stays part of the image id and the sequence counts as 0.
TEST_F(RADedupFileTest, ImagePathsNameTheImageAndItsVersion) {
  const struct {
    const char* path;
    ImageVersion expected;
  } cases[] = {
      {"a/b/7/disk_{3}.img", {"disk", 703}},
      {"a/b/7/disk.img", {"disk", 700}},
      {"a/b/7/disk_{x}.img", {"disk_{x}", 700}},
      {"a/b/7/disk_{1}_{250}.img", {"disk_{1}", 950}},  // the sequence is not limited to 99
      {"/a/5/disk.img", {"disk", 500}},                 // an empty first part still counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(parseImagePath(c.path), c.expected) << c.path;
}

TEST_F(RADedupFileTest, BadArgumentsAreRefusedBeforeTheStreamIsTouched) {
  auto stream = openStream();
  // A path needs four parts, and a leading slash adds an empty one: "/a/b/7/disk.img" has five and
  // is refused. The capacity 6144 is one and a half segments of 4096.
  const struct {
    const char* path;
    const char* last;
    ChargeInfo::Type charge;
    const char* message;
    // Has a default, so only the two capacity cases need to name it.
    uint64_t writeBuffer = RANGE_BUFFER_SIZE;
  } cases[] = {
      {"a/7/disk.img", "", ChargeInfo::ByTransferSize, "invalid img path: a/7/disk.img"},
      {"/a/b/7/disk.img", "", ChargeInfo::ByTransferSize, "invalid img path: /a/b/7/disk.img"},
      {"a/b/c/7/disk.img", "", ChargeInfo::ByTransferSize, "invalid img path: a/b/c/7/disk.img"},
      {"a/b/v7/disk.img", "", ChargeInfo::ByTransferSize, "parse versionId fail, invalid format: v7"},
      {"a/b/7/disk.raw", "", ChargeInfo::ByTransferSize, "parse uuid & sequence fail, invalid format: disk.raw"},
      {"a/b/7/disk.img", "a/b/6/disk.raw", ChargeInfo::ByTransferSize,
       "parse uuid & sequence fail, invalid format: disk.raw"},
      {"a/b/7/disk.img", "a/b/6/other.img", ChargeInfo::ByTransferSize,
       "uuid not match, current img[a/b/7/disk.img], ref img[a/b/6/other.img]"},
      {"a/b/7/disk.img", "", ChargeInfo::ByDedupSize, "lastVersionFilePath should NOT be empty under ByDedupSize mode"},
      {"a/b/7/disk.img", "", ChargeInfo::ByTransferSize,
       "range buffer capacity[0] is not a positive multiple of SEGDATA_SIZE[4096]", 0},
      {"a/b/7/disk.img", "", ChargeInfo::ByTransferSize,
       "range buffer capacity[6144] is not a positive multiple of SEGDATA_SIZE[4096]", 6144},
  };
  for (const auto& c : cases) {
    // Only the end of the message is compared, so text that the exception puts before it does not
    // matter.
    EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                  [&] { RADedupFile file(stream, raParams(c.path, c.last), c.charge, c.writeBuffer); })),
              c.message);
  }
  // No open reached the worker, so each of these arguments was refused before the temporary file
  // was created.
  EXPECT_TRUE(worker_->opens().empty());

  // The stream was never cancelled: the next image goes through.
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  writeAndWait(file, 0, raBytes(0, 4096, kRaFirst));
  commit(file, 4096);
  // One open for the temporary file and one for the final file, both made by this last image.
  EXPECT_EQ(worker_->opens().size(), 2u);
}

// The flags are bits added to the caller's: 8 | 2 = 10 for the final file and, under ByDedupSize,
// 8 | 4 = 12 for the temporary one. The bit 4 must not turn up in the final file's flags.
TEST_F(RADedupFileTest, TheTemporaryAndTheFinalFileCarryTheirFlags) {
  auto stream = openStream();
  const struct {
    ChargeInfo::Type charge;
    uint64_t callerFlag;
    uint64_t temporaryFlag;
    uint64_t finalFlag;
  } cases[] = {
      {ChargeInfo::ByTransferSize, 8, 8, 10},
      {ChargeInfo::ByDedupSize, 0, 4, 2},
      {ChargeInfo::ByDedupSize, 8, 12, 10},
  };
  for (const auto& c : cases) {
    // The worker's records grow over all cases, so each case looks only at what was added after
    // these counts.
    const size_t before = worker_->opens().size();
    const size_t writesBefore = worker_->writes().size();
    {
      // The block ends the file's life before the records are examined and before the next case
      // uses the same stream.
      RADedupFile file(stream, raParams("a/b/7/disk_{3}.img", "a/b/6/disk_{2}.img", c.callerFlag), c.charge);
      EXPECT_EQ(file.getKorviReadToken(), "read-token");
      writeAndWait(file, 0, raBytes(0, 10000, kRaFirst));
      commit(file, 10000);
    }
    const auto opens = worker_->opens();
    ASSERT_EQ(opens.size(), before + 2);
    EXPECT_EQ(opens[before].filePath, "a/b/7/disk_{3}.img_temp");
    EXPECT_EQ(opens[before].lastVersionPath, "a/b/6/disk_{2}.img");
    EXPECT_EQ(opens[before].extraFlag, c.temporaryFlag);
    EXPECT_EQ(opens[before].targetID, "target-7");
    EXPECT_EQ(opens[before + 1].filePath, "a/b/7/disk_{3}.img");
    EXPECT_EQ(opens[before + 1].lastVersionPath, "a/b/7/disk_{3}.img_temp");
    EXPECT_EQ(opens[before + 1].extraFlag, c.finalFlag);
    // Whole segments only: the tail of the last one is what the engine holds there (nothing here).
    const auto writes = worker_->writes();
    // Joins what was sent to both files. Nothing was rewritten, so the final file should add no
    // bytes to the temporary file's three segments.
    std::string sent;
    for (size_t i = writesBefore; i < writes.size(); ++i) {
      for (const auto& data : writes[i].data) sent += data;
    }
    // 10000 bytes fill two segments and 1808 bytes of a third, so 2288 zeros complete it to 12288.
    EXPECT_EQ(sent, raBytes(0, 10000, kRaFirst) + std::string(12288 - 10000, '\0'));
  }
}

TEST_F(RADedupFileTest, OneActionRunsAtATime) {
  startLog();
  auto stream = openStream();
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  EXPECT_FALSE(file.waitWrite(0));
  const std::string data = raBytes(0, 8192, kRaFirst);
  // The write counts as pending until waitWrite collects it, even if it ends at once, so the
  // refusals below do not depend on timing.
  file.write(0, data.data(), data.size(), DataType::DATA);
  std::string buffer(4096, '\0');
  const char* const refused = "can not write data during other action";
  EXPECT_EQ(
      messageTail(raisedMessage<ex::Exception>([&] { file.write(8192, data.data(), data.size(), DataType::DATA); })),
      refused);
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { file.read(0, buffer.data(), buffer.size()); })), refused);
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { file.checkpoint(raEnd(8192)); })), refused);
  EXPECT_TRUE(file.waitWrite(LLONG_MIN));
  EXPECT_FALSE(file.waitWrite(0));  // taken: the next wait has nothing to wait for
  EXPECT_FALSE(file.waitRead(0));
  EXPECT_FALSE(file.waitCheckpoint(0));

  // The same refusal must hold while a read is pending, and its log line then names reading
  // instead of writing.
  file.read(0, buffer.data(), buffer.size());
  EXPECT_EQ(
      messageTail(raisedMessage<ex::Exception>([&] { file.write(8192, data.data(), data.size(), DataType::DATA); })),
      refused);
  EXPECT_TRUE(file.waitRead(LLONG_MIN));
  EXPECT_EQ(buffer, data.substr(0, 4096));
  // Shows that the refused calls did no harm to the file: the first write can still be committed.
  commit(file, 8192);
  const std::string logged = loggedText();
  EXPECT_NE(logged.find("action check fail during writing"), std::string::npos);
  EXPECT_NE(logged.find("action check fail during reading"), std::string::npos);
}

TEST_F(RADedupFileTest, BadWritesAndReadsAreRefusedAtOnce) {
  auto stream = openStream();
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  char byte = 'b';
  // Holds calls instead of values, because the cases differ in which argument is wrong.
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { file.write(0, &byte, 0, DataType::DATA); }, "illegal argument: zero dataLen"},
      {[&] { file.write(0, nullptr, 1, DataType::DATA); }, "illegal argument: data nullptr"},
      {[&] { file.write(0, &byte, 1, DataType::ZERO); }, "data type not support"},
      {[&] { file.write(0, &byte, 1, DataType::HOLE); }, "data type not support"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(c.call)), c.message);
  const std::string noBuffer = raisedMessage<ex::InvalidArgument>([&] { file.read(0, nullptr, 4096); });
  // "(nil)" is how glibc prints a null pointer with %p.
  EXPECT_NE(noBuffer.find("illegal argument: data((nil)), dataLen(4096)"), std::string::npos) << noBuffer;
  // The address printed for a real buffer changes from run to run, so only the part after it is
  // searched for.
  const std::string noLength = raisedMessage<ex::InvalidArgument>([&] { file.read(0, &byte, 0); });
  EXPECT_NE(noLength.find("), dataLen(0)"), std::string::npos) << noLength;
  // A refused call must not leave a future behind, or the next action would be turned away as
  // busy.
  EXPECT_FALSE(file.waitWrite(0));
  EXPECT_FALSE(file.waitRead(0));
  commit(file, 0);
}

TEST_F(RADedupFileTest, ReadsReportWhereTheirBytesCameFrom) {
  auto stream = openStream();
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);

  // The engine's pieces leave a gap and end early: zeros there, and no range for them.
  reader::MetaResult answer;
  answer.cbts = {CBT(0, 1024, false, CBT::Source::BackupTemp), CBT(2048, 1024, true, CBT::Source::LastVersion)};
  answer.endOffset = 3072;
  // Only the first piece carries bytes; the second is marked zero and adds nothing to the data
  // size.
  answer.dataSize = 1024;
  worker_->setReadAnswer(answer, std::string(1024, 'e'));
  // The 3072 zeros cover the gap from 1024 to 2048, the zero piece up to 3072 and the tail past
  // the engine's end offset.
  EXPECT_EQ(readAndWait(file, 0, 4096), std::string(1024, 'e') + std::string(3072, '\0'));
  ReadRange last = file.getLastReadRanges();
  EXPECT_EQ(last.offset, 0u);
  EXPECT_EQ(last.length, 4096u);
  // The zero piece keeps its source, whereas the gap between the pieces does not appear in the
  // list at all.
  EXPECT_EQ(last.ranges, (DataRangeList{{0, 1024, DataSrcType::BackupTemp}, {2048, 1024, DataSrcType::LastVersion}}));
  // The cache loaded a whole MiB in one request; its blocks answer now.
  EXPECT_EQ(readAndWait(file, 4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(file.getLastReadRanges().ranges, (DataRangeList{{4096, 4096, DataSrcType::ReadCache}}));
  // Still one engine read after two reads of the file, so the second block came from the cache.
  EXPECT_EQ(raCount(worker_->commands(), Worker::CMD_READ), 1u);

  // Two touching writes of one segment come back as one range.
  writeAndWait(file, 8192, raBytes(8192, 100, kRaFirst));
  writeAndWait(file, 8292, raBytes(8292, 100, kRaFirst));
  // The two writes meet at 8292 in the middle of a segment; the reported range must span both.
  EXPECT_EQ(readAndWait(file, 8192, 200), raBytes(8192, 200, kRaFirst));
  EXPECT_EQ(file.getLastReadRanges().ranges, (DataRangeList{{8192, 200, DataSrcType::WriteBuffer}}));

  // A piece reaching past what was asked for is refused, not copied past the buffer.
  answer.cbts = {CBT(3 * kRaMiB - 4096, 8192, false, CBT::Source::BackupTemp)};
  answer.endOffset = 3 * kRaMiB + 4096;
  answer.dataSize = 8192;
  worker_->setReadAnswer(answer, std::string(8192, 'p'));
  std::string buffer(4096, '\0');
  // Asks for 4096 bytes, but the cache loads the MiB from 2097152 to 3145728, which is why the
  // error names those bounds.
  file.read(2 * kRaMiB, buffer.data(), buffer.size());
  const std::string refused = raisedMessage<ex::Exception>([&] { file.waitRead(LLONG_MIN); });
  EXPECT_NE(refused.find("read piece offset[3141632] len[8192] beyond request[2097152, 3145728)"), std::string::npos)
      << refused;
  // The value 4 names none of the known sources. The offset lies in a MiB not read before, so the
  // request must go to the engine.
  answer.cbts = {CBT(4 * kRaMiB, 4096, true, static_cast<CBT::Source>(4))};
  answer.endOffset = 4 * kRaMiB + 4096;
  answer.dataSize = 0;
  worker_->setReadAnswer(answer, "");
  file.read(4 * kRaMiB, buffer.data(), buffer.size());
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([&] { file.waitRead(LLONG_MIN); })), "invalid source type[4]");
  // A failed read does not mark the file as failed, so the checkpoint still goes through.
  commit(file, 8392);
}

TEST_F(RADedupFileTest, WhatTheEngineAnsweredWithoutPiecesIsCachedAsZeros) {
  auto stream = openStream();
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  // Past what the image holds, the engine answers the whole request and gives no piece.
  reader::MetaResult answer;
  // The answer covers 5 MiB to 6 MiB without a single piece, so the whole MiB has to be taken as
  // zeros.
  answer.offset = 5 * kRaMiB;
  answer.endOffset = 6 * kRaMiB;
  worker_->setReadAnswer(answer, "");
  // Counted before the first read, so the check at the end sees only the requests made by this
  // test's reads.
  const size_t reads = raCount(worker_->commands(), Worker::CMD_READ);
  EXPECT_EQ(readAndWait(file, 5 * kRaMiB, 4096), std::string(4096, '\0'));
  // Zeros that no piece stood for are reported with no range on the first read; once cached they
  // count as ReadCache.
  EXPECT_TRUE(file.getLastReadRanges().ranges.empty());
  // The block after the first one and the last block of the MiB: both must be cached, or either
  // would cost another engine request.
  for (const uint64_t at : {5 * kRaMiB + 4096, 6 * kRaMiB - 4096}) {
    EXPECT_EQ(readAndWait(file, at, 4096), std::string(4096, '\0'));
    EXPECT_EQ(file.getLastReadRanges().ranges, (DataRangeList{{at, 4096, DataSrcType::ReadCache}}));
  }
  // Three reads of the file, but one request to the engine.
  EXPECT_EQ(raCount(worker_->commands(), Worker::CMD_READ), reads + 1);
  commit(file, 0);
}

TEST_F(RADedupFileTest, TheReadCacheOfOneVersionServesTheNext) {
  auto stream = openStream();
  // Two offsets in different MiBs, so loading one does not bring the other into the cache.
  const uint64_t kAt = 8 * kRaMiB;
  const uint64_t kLater = 16 * kRaMiB;
  // Sets an answer of one segment at the given offset, filled with a single letter that shows
  // which version's read loaded it.
  auto engineAnswer = [&](uint64_t offset, char fill) {
    reader::MetaResult answer;
    answer.cbts = {CBT(offset, 4096, false, CBT::Source::BackupTemp)};
    answer.endOffset = offset + 4096;
    answer.dataSize = 4096;
    worker_->setReadAnswer(answer, std::string(4096, fill));
  };
  {
    RADedupFile first(stream, raParams("a/b/6/disk_{2}.img"), ChargeInfo::ByTransferSize);
    engineAnswer(kAt, 'q');
    EXPECT_EQ(readAndWait(first, kAt, 4096), std::string(4096, 'q'));
    EXPECT_EQ(first.getLastReadRanges().ranges, (DataRangeList{{kAt, 4096, DataSrcType::BackupTemp}}));
    // The cache is saved at the end of the checkpoint, so without this commit the next version
    // would find nothing to start from.
    commit(first, 0);
  }
  // Taken after the first file is done; the second must serve the old block without raising this
  // count.
  size_t reads = raCount(worker_->commands(), Worker::CMD_READ);
  {
    // Based on the version the cache was saved with: its blocks are served without the engine.
    RADedupFile second(stream, raParams("a/b/7/disk_{3}.img", "a/b/6/disk_{2}.img"), ChargeInfo::ByTransferSize);
    // This file's reference version is 6 * 100 + 2 = 602, the version the first file saved its
    // cache under.
    EXPECT_EQ(readAndWait(second, kAt, 4096), std::string(4096, 'q'));
    EXPECT_EQ(second.getLastReadRanges().ranges, (DataRangeList{{kAt, 4096, DataSrcType::ReadCache}}));
    EXPECT_EQ(raCount(worker_->commands(), Worker::CMD_READ), reads);
    engineAnswer(kLater, 'w');
    // Adds a block in another MiB, which the second file's commit saves for the attempt by the
    // third.
    EXPECT_EQ(readAndWait(second, kLater, 4096), std::string(4096, 'w'));
    commit(second, 0);
  }
  reads = raCount(worker_->commands(), Worker::CMD_READ);
  {
    // Charged by deduplicated size, the last version is no reference for the cache.
    RADedupFile third(stream, raParams("a/b/8/disk.img", "a/b/7/disk_{3}.img"), ChargeInfo::ByDedupSize);
    // A cache taken over from version 703 would give 'w' here. Zeros and one more engine read show
    // that it was not consulted.
    EXPECT_EQ(readAndWait(third, kLater, 4096), std::string(4096, '\0'));
    EXPECT_TRUE(third.getLastReadRanges().ranges.empty());
    EXPECT_EQ(raCount(worker_->commands(), Worker::CMD_READ), reads + 1);
    commit(third, 0);
  }
}

TEST_F(RADedupFileTest, ASegmentWriteThatFailedFailsTheFile) {
  auto stream = openStream();
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  const uint64_t size = 6 * kRaMiB;  // three batches: the third waits for the first one's answer
  writeAndWait(file, 0, raBytes(0, size, kRaFirst));
  // Armed after the write, so the failure strikes while the checkpoint sends the buffered
  // segments.
  worker_->failNext(Worker::CMD_WRITE_SHM, errorJson<ex::IOError>("batch lost"));
  file.checkpoint(raEnd(size));
  EXPECT_THROW(file.waitCheckpoint(LLONG_MIN), ex::IOError);
  // Trying again would commit the image without the lost batch.
  file.checkpoint(raEnd(size));
  // The first error was kept and is thrown again before anything is sent, so the second attempt
  // ends with the same exception type.
  EXPECT_THROW(file.waitCheckpoint(LLONG_MIN), ex::IOError);
  const std::string more = raBytes(size, 4096, kRaFirst);
  file.write(size, more.data(), more.size(), DataType::DATA);
  // Writes are refused as well once the error is kept, although this data would only have gone
  // into the buffer.
  EXPECT_THROW(file.waitWrite(LLONG_MIN), ex::IOError);
  // Only the temporary file was opened; the checkpoint stopped before it reached the final one.
  EXPECT_EQ(worker_->opens().size(), 1u);
}

TEST_F(RADedupFileTest, ACheckpointShortOfSpaceIsRefusedAtOnce) {
  auto stream = openStream();
  // The largest 64-bit value, so no disk can have enough free space. It is set before the file is
  // created and restored when the test ends.
  const tolvkit::testing::ScopedEnv threshold("TOLVKIT_NO_SPACE_THRESHOLD", "18446744073709551615");
  RADedupFile file(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  writeAndWait(file, 0, raBytes(0, 4096, kRaFirst));
  // Thrown by checkpoint() itself and not by the wait, so the check after it finds nothing
  // pending.
  EXPECT_THROW(file.checkpoint(raEnd(4096)), ex::NoSpace);
  EXPECT_FALSE(file.waitCheckpoint(0));
}

TEST_F(RADedupFileTest, DestructionWaitsForTheRunningActionThenCancelsTheStream) {
  auto stream = openStream();
  reader::MetaResult answer;
  answer.cbts = {CBT(0, 4096, false, CBT::Source::BackupTemp)};
  answer.endOffset = 4096;
  answer.dataSize = 4096;
  worker_->setReadAnswer(answer, std::string(4096, 'r'));
  std::string buffer(4096, '\0');
  auto file = std::make_unique<RADedupFile>(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize);
  // Counted after the open, so the next command to arrive is the read.
  const size_t before = worker_->commands().size();
  // Keeps the worker from answering, so the read is still running when the file is destroyed.
  worker_->hold();
  file->read(0, buffer.data(), buffer.size());
  // Needs its own thread: reset() below blocks until the read has ended, and the read cannot end
  // before the worker is released. Waiting for the command first makes sure that the read has
  // reached the worker.
  std::thread releaser([&] {
    EXPECT_TRUE(worker_->waitForCommands(before + 1));
    worker_->release();
  });
  file.reset();
  releaser.join();
  // The read finished in full before the destructor returned, which is also why the buffer may be
  // used now.
  EXPECT_EQ(buffer, std::string(4096, 'r'));
  // The file went away without a commit, so the stream it used refuses to open another one.
  EXPECT_EQ(messageTail(raisedMessage<dex::InvalidStream>(
                [&] { RADedupFile again(stream, raParams("a/b/7/disk.img"), ChargeInfo::ByTransferSize); })),
            "stream can not be used");
}

// The write buffer's drain point moves only once the buffer is full; this suite gives the file a
// 4 MiB buffer and writes past it. It stays out of the ThreadSanitizer run.
using RADedupFileDrainTest = RADedupFileTest;

struct RaRewrite {
  // Offset and length describe the image range as the test wrote it, not rounded to segments.
  uint64_t offset;
  uint64_t length;
  bool toFinal;  // below the drain point when written
};

// Writes 5 MiB through a 4 MiB buffer so that the first MiB drains, then rewrites ranges on both
// sides of that point. The reads must show all rewrites, the temporary file only those still in
// the buffer, and the final file must receive only the segments rewritten below the drain point.
TEST_F(RADedupFileDrainTest, RewritesBelowTheDrainPointReachOnlyTheFinalFile) {
  const uint64_t kBuffer = 4 * kRaMiB;
  const uint64_t kImage = kBuffer + kRaMiB;
  auto stream = openStream();
  RADedupFile file(stream, raParams("a/b/3/mac_{1}.img"), ChargeInfo::ByTransferSize, kBuffer);
  std::string piece(kRaMiB, '\0');
  // Goes up in order, one MiB at a time; the fifth piece no longer fits and pushes the first one
  // out.
  for (uint64_t off = 0; off < kImage; off += kRaMiB) {
    raFill(piece.data(), off, kRaMiB, kRaFirst);
    writeAndWait(file, off, piece);
  }
  // 4 MiB + 1 MiB written: the first MiB went to the engine, the drain point is at 1 MiB.
  EXPECT_EQ(raCount(worker_->commands(), Worker::CMD_READ), 0u);
  // The last entry starts 100 bytes into a segment and ends inside another one, so it also tests
  // partly rewritten segments.
  std::vector<RaRewrite> rewrites = {
      {kRaMiB - 8192, 8192, true}, {kRaMiB, 8192, false},  // one write, split at the drain point
      {40960, 4096, true},         {0, 8192, true},       {512 * 1024, 12288, true}, {2 * kRaMiB + 100, 8900, false},
  };
  // Covers the first two entries in one call, so doWrite itself has to split it at 1 MiB. The loop
  // below therefore starts with the third entry.
  writeAndWait(file, kRaMiB - 8192, raBytes(kRaMiB - 8192, 16384, kRaSecond));
  for (size_t i = 2; i < rewrites.size(); ++i) {
    writeAndWait(file, rewrites[i].offset, raBytes(rewrites[i].offset, rewrites[i].length, kRaSecond));
  }
  // Starts from the original bytes and lays the rewrites over them. With final set to false it
  // leaves out those meant for the final file, which gives the content of the temporary file.
  auto expected = [&](uint64_t offset, uint64_t length, bool final) {
    std::string out = raBytes(offset, length, kRaFirst);
    for (const RaRewrite& r : rewrites) {
      if (r.toFinal && !final) continue;
      const uint64_t from = std::max(offset, r.offset);
      const uint64_t to = std::min(offset + length, r.offset + r.length);
      // Skips a rewrite that does not touch the range; without the test, to - from would wrap
      // around.
      if (from < to) raFill(out.data() + (from - offset), from, to - from, kRaSecond);
    }
    return out;
  };
  EXPECT_EQ(readAndWait(file, kRaMiB - 8192, 16384), expected(kRaMiB - 8192, 16384, true));
  // One read answered by two buffers: the ranges touch at 1 MiB but stay apart because their
  // sources differ.
  EXPECT_EQ(file.getLastReadRanges().ranges,
            (DataRangeList{{kRaMiB - 8192, 8192, DataSrcType::LRUBuffer}, {kRaMiB, 8192, DataSrcType::WriteBuffer}}));
  EXPECT_EQ(readAndWait(file, 2 * kRaMiB, 12288), expected(2 * kRaMiB, 12288, true));
  EXPECT_EQ(file.getLastReadRanges().ranges, (DataRangeList{{2 * kRaMiB, 12288, DataSrcType::WriteBuffer}}));

  commit(file, kImage);

  // The temporary file got the image in ascending order, without the rewrites kept for the final
  // file; the final file got exactly those segments, in ascending order.
  const std::vector<int> commands = worker_->commands();
  const auto writes = worker_->writes();
  // Counts the opens seen so far, which tells the file a write belongs to: 1 is the temporary
  // file, 2 the final one.
  size_t opens = 0;
  size_t index = 0;
  uint64_t temporaryEnd = 0;
  std::vector<uint64_t> finalStarts;
  for (const int cmd : commands) {
    if (cmd == Worker::CMD_OPEN) ++opens;
    if (cmd != Worker::CMD_WRITE_SHM) continue;
    // The writes were recorded in the order of their commands, so the n-th write command belongs
    // to the n-th entry.
    const auto& write = writes[index++];
    // Each record of a request has its own data string, so this iterator advances together with
    // the records.
    auto data = write.data.begin();
    for (const auto& record : write.request.records) {
      const uint64_t offset = static_cast<uint64_t>(record.offset);
      const uint64_t length = static_cast<uint64_t>(record.length);
      if (opens == 1) {
        // Each record must start where the one before ended, which rules out gaps, overlaps and a
        // wrong order in one check.
        ASSERT_EQ(offset, temporaryEnd);
        ASSERT_EQ(*data, expected(offset, length, false)) << "temporary file at " << offset;
        temporaryEnd += length;
      } else {
        // Adjacent segments travel as one record.
        ASSERT_EQ(length % SEGDATA_SIZE, 0u);
        ASSERT_EQ(*data, expected(offset, length, true)) << "final file at " << offset;
        // Cuts a record back into segments, so the result does not depend on how neighbours were
        // joined. A record of 12288 bytes gives three starts.
        for (uint64_t s = offset; s < offset + length; s += SEGDATA_SIZE) finalStarts.push_back(s);
      }
      ++data;
    }
  }
  // Every recorded write was matched with a command, so none escaped the checks above.
  EXPECT_EQ(index, writes.size());
  EXPECT_EQ(temporaryEnd, kImage);
  std::vector<uint64_t> rewritten;
  for (const RaRewrite& r : rewrites) {
    // Leaves eight segments: two below 1 MiB, one at 40960, two at 0 and three at 512 KiB.
    if (!r.toFinal) continue;
    for (uint64_t s = r.offset; s < r.offset + r.length; s += SEGDATA_SIZE) rewritten.push_back(s);
  }
  // Only the expected list is sorted, as the rewrites were not made in offset order. finalStarts
  // is compared as it came, so a wrong order or a segment sent twice would fail.
  std::sort(rewritten.begin(), rewritten.end());
  EXPECT_EQ(finalStarts, rewritten);
}

}  // namespace
}  // namespace DedupEngine::API::testing

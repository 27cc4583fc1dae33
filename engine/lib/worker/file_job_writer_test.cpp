#include "file_job_writer.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;
using Record = FileJobWriter::Record;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// "data@0:Raw*2", "zero@0:256", "hole@131072:0+77824", with " eof=N" for the file's last job.
std::string describe(const OrderedFileJob& job) {
  std::string text;
  switch (job.jobType) {
    case JobType::JobData: {
      text = "data@" + std::to_string(job.dataOffset) + ":";
      const ChunkInfo* runStart = nullptr;
      size_t run = 0;
      auto flush = [&] {
        if (run > 0)
          text +=
              std::string(text.back() == ':' ? "" : ",") + chunkTypeName(runStart->type) + "*" + std::to_string(run);
      };
      for (const ChunkInfo& chunk : job.chunks) {
        if (runStart && runStart->type == chunk.type) {
          ++run;
          continue;
        }
        flush();
        runStart = &chunk;
        run = 1;
      }
      flush();
      break;
    }
    case JobType::JobZero: text = "zero@" + std::to_string(job.dataOffset) + ":" + std::to_string(job.chunkNum); break;
    case JobType::JobHole:
      text = "hole@" + std::to_string(job.dataOffset) + ":" + std::to_string(job.chunkNum) + "+" +
             std::to_string(job.pendingHole);
      break;
  }
  if (job.isEOF()) text += " eof=" + std::to_string(job.eofSize);
  return text;
}

Record record(uint64_t offset, uint64_t length, DataType type = DataType::DATA, int32_t bufferOffset = 0) {
  Record r;
  r.offset = static_cast<int64_t>(offset);
  r.length = static_cast<int64_t>(length);
  r.dataType = type;
  r.bufferOffset = bufferOffset;
  return r;
}

std::unique_ptr<FileInfo> recordedSize(uint64_t size) {
  auto info = std::make_unique<FileInfo>();
  info->size = size;
  return info;
}

// A writer over one open file whose jobs are kept as they leave.
struct WriterRun {
  explicit WriterRun(std::unique_ptr<FileInfo> resume = nullptr, std::unique_ptr<FileInfo> previous = nullptr)
      : writer([this](std::unique_ptr<OrderedFileJob> job) {
          jobs.push_back(std::move(job));
          return jobs.size() == fullAt;
        }) {
    writer.open(std::make_shared<OpenedFile>(tolvkit::Path("disk/a.img"), std::move(previous), std::move(resume), 0, 0,
                                             "target"));
  }
  std::vector<std::string> handedOn() const {
    std::vector<std::string> out;
    for (const auto& job : jobs) out.push_back(describe(*job));
    return out;
  }

  std::vector<std::unique_ptr<OrderedFileJob>> jobs;
  size_t fullAt = 0;
  FileJobWriter writer;
};

// Slot bytes: byte i holds i * 7 mod 251, so every chunk differs from its neighbours.
std::vector<char> patternedSlot(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

TEST(FileJobWriterTest, RecordsBecomeJobsAsTheTableSays) {
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::vector<std::string> handedOn;
    std::string current;  // "" for none
  } cases[] = {
      {"data stays in the current job", {record(0, 8192)}, {}, "data@0:Raw*2"},
      {"a zero run of 1 MiB gets a job of its own", {record(0, kMiB, DataType::ZERO)}, {}, "zero@0:256"},
      {"a shorter zero run travels in a data job", {record(0, 64 * kKiB, DataType::ZERO)}, {}, "data@0:Zero*16"},
      {"data then zeros share the data job",
       {record(0, 4096), record(4096, 8192, DataType::ZERO)},
       {},
       "data@0:Raw*1,Zero*2"},
      {"a hole skips to the next 128 KiB unit and keeps the rest pending",
       {record(4096, 200 * kKiB, DataType::HOLE)},
       {},
       "hole@131072:0+77824"},
      {"a hole that ends before the next unit adds nothing", {record(4096, 124 * kKiB, DataType::HOLE)}, {}, ""},
      {"a hole after data hands the data job on",
       {record(0, 4096), record(131072, 2 * HOLE_UNIT, DataType::HOLE)},
       {"data@0:Raw*1"},
       "hole@131072:64+0"},
      {"1024 chunks fill a job", {record(0, 4 * kMiB + 4096)}, {"data@0:Raw*1024"}, "data@4194304:Raw*1"},
      {"a gap hands the job on",
       {record(0, 4096), record(8192, 4096, DataType::DATA, 4096)},
       {"data@0:Raw*1"},
       "data@8192:Raw*1"},
  };
  const std::vector<char> slot = patternedSlot(4 * kMiB + 8192);
  for (const Case& c : cases) {
    WriterRun run;
    for (const Record& r : c.records) run.writer.processData(r, slot.data() + r.bufferOffset);
    EXPECT_EQ(c.handedOn, run.handedOn()) << c.name;
    if (c.current.empty()) {
      EXPECT_FALSE(run.writer.hasJob()) << c.name;
      continue;
    }
    ASSERT_TRUE(run.writer.hasJob()) << c.name;
    EXPECT_EQ(c.current, describe(*run.writer.currentJob())) << c.name;
  }
}

TEST(FileJobWriterTest, DataChunksCarryTheSlotBytesAndJobsTheirSequence) {
  const std::vector<char> slot = patternedSlot(3 * CHUNK_SIZE);
  WriterRun run;
  run.writer.processData(record(0, 2 * CHUNK_SIZE, DataType::DATA, CHUNK_SIZE), slot.data() + CHUNK_SIZE);
  run.writer.processData(record(4 * CHUNK_SIZE, CHUNK_SIZE), slot.data());
  run.writer.enqueue();
  ASSERT_EQ(2u, run.jobs.size());
  EXPECT_EQ(0u, run.jobs[0]->seqId);
  EXPECT_EQ(1u, run.jobs[1]->seqId);
  const auto& chunks = run.jobs[0]->chunks;
  ASSERT_EQ(2u, chunks.size());
  EXPECT_EQ(0, std::memcmp(chunks.front().data.get(), slot.data() + CHUNK_SIZE, CHUNK_SIZE));
  EXPECT_EQ(0, std::memcmp(chunks.back().data.get(), slot.data() + 2 * CHUNK_SIZE, CHUNK_SIZE));
  EXPECT_EQ(5 * CHUNK_SIZE, run.writer.curOffset());
}

TEST(FileJobWriterTest, AFullQueueIsReportedByTheRecordThatFilledIt) {
  const std::vector<char> slot = patternedSlot(CHUNK_SIZE);
  WriterRun run;
  run.fullAt = 1;
  EXPECT_FALSE(run.writer.processData(record(0, CHUNK_SIZE), slot.data()));
  EXPECT_TRUE(run.writer.processData(record(2 * CHUNK_SIZE, CHUNK_SIZE), slot.data()));
}

// One entry of a chunk-record stream: fingerprint, little-endian stored length, bytes.
void appendEntry(std::string& stream, const Fingerprint& fingerprint, const std::string& bytes) {
  stream.append(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
  const auto length = static_cast<uint16_t>(bytes.size());
  stream.append(reinterpret_cast<const char*>(&length), sizeof length);
  stream += bytes;
}

TEST(FileJobWriterTest, ChunkRecordsKeepTheirFingerprintsAndMarkZeroAndCompressedChunks) {
  Fingerprint other{};
  other.fill(0xab);
  std::string stream;
  appendEntry(stream, zeroBlockFingerprint(), std::string(CHUNK_SIZE, '\0'));
  appendEntry(stream, other, std::string(100, 'c'));
  appendEntry(stream, other, std::string(CHUNK_SIZE, 'r'));
  WriterRun run;
  run.writer.processCompressedChunkData(record(8192, stream.size()), stream.data());
  run.writer.enqueue();
  ASSERT_EQ(1u, run.jobs.size());
  EXPECT_EQ("data@8192:Zero*1,Raw*2", describe(*run.jobs[0]));
  const std::vector<const ChunkInfo*> chunks = [&] {
    std::vector<const ChunkInfo*> out;
    for (const ChunkInfo& c : run.jobs[0]->chunks) out.push_back(&c);
    return out;
  }();
  EXPECT_EQ(zeroBlockFingerprint(), chunks[0]->fingerprint);
  EXPECT_EQ(2, chunks[1]->encoding);
  EXPECT_EQ(100u, chunks[1]->length);
  EXPECT_EQ(other, chunks[1]->fingerprint);
  EXPECT_EQ(0, chunks[2]->encoding);
  EXPECT_EQ(std::string(CHUNK_SIZE, 'r'), std::string(chunks[2]->data.get(), chunks[2]->length));
}

TEST(FileJobWriterTest, ChunkRecordsThatDoNotFitTheirRecordAreRefused) {
  std::string stream;
  appendEntry(stream, zeroBlockFingerprint(), std::string(CHUNK_SIZE, '\0'));
  struct Case {
    Record r;
    std::string message;
  } cases[] = {
      {record(0, 34 + 100), "insufficient length for data[134]: [34], need[4096]"},
      {record(0, 20), "insufficient length for data[20]: [0], need[32]"},
      {record(0, CHUNK_SIZE, DataType::ZERO), "unsupported type[ZERO] of compressed chunk mode"},
  };
  for (const Case& c : cases) {
    WriterRun run;
    const std::string raised =
        c.r.dataType == DataType::ZERO
            ? raisedMessage<ex::InvalidArgument>([&] { run.writer.processCompressedChunkData(c.r, stream.data()); })
            : raisedMessage<ex::DedupEngine::DedupException>(
                  [&] { run.writer.processCompressedChunkData(c.r, stream.data()); });
    EXPECT_EQ(c.message, messageTail(raised));
  }
}

TEST(FileJobWriterTest, ClosingEndsTheFileWithItsLastJob) {
  const std::vector<char> slot = patternedSlot(2 * CHUNK_SIZE);
  struct Case {
    std::string name;
    uint64_t written;
    uint64_t eof;
    bool suspend;
    std::string lastJob;
    std::optional<uint64_t> tailOffset;
  } cases[] = {
      {"aligned size", 8192, 8192, false, "data@0:Raw*2 eof=8192", std::nullopt},
      {"nothing written", 0, 0, false, "data@0: eof=0", std::nullopt},
      {"size past the data", 8192, 10000, false, "data@0:Raw*2 eof=10000", std::nullopt},
      {"suspended mid-block", 8192, 10000, true, "data@0:Raw*2 eof=8192", 8192},
  };
  for (const Case& c : cases) {
    WriterRun run;
    if (c.written > 0) run.writer.processData(record(0, c.written), slot.data());
    const std::optional<SuspendTail> tail = run.writer.prepareClose(c.eof, c.suspend, "end");
    run.writer.finishClose();
    EXPECT_EQ(std::vector<std::string>{c.lastJob}, run.handedOn()) << c.name;
    ASSERT_EQ(c.tailOffset.has_value(), tail.has_value()) << c.name;
    if (tail) {
      EXPECT_EQ(*c.tailOffset, tail->offset) << c.name;
      EXPECT_EQ("", tail->data) << c.name;
    }
    EXPECT_EQ(nullptr, run.writer.file()) << c.name;
    EXPECT_EQ(0u, run.writer.curOffset()) << c.name;
  }
}

TEST(FileJobWriterTest, ClosingBelowTheWrittenSizeIsRefused) {
  const std::vector<char> slot = patternedSlot(2 * CHUNK_SIZE);
  WriterRun run;
  run.writer.processData(record(0, 8192), slot.data());
  EXPECT_EQ(
      "EOF shorter than written size[8192], [4096]",
      messageTail(raisedMessage<ex::DedupEngine::WriteOverSize>([&] { run.writer.prepareClose(4096, false, ""); })));
}

TEST(FileJobWriterTest, AResumedTailBecomesThePartialChunkAndIsKeptAgainWhenSuspendedAgain) {
  {
    WriterRun run(recordedSize(8192));
    EXPECT_EQ(8192u, run.writer.curOffset());
    run.writer.restoreTail(SuspendTail{8192, "abc"});
    EXPECT_TRUE(run.writer.hasPartialChunk());
    run.writer.prepareClose(8195, false, "");
    run.writer.finishClose();
    ASSERT_EQ(std::vector<std::string>{"data@8192:Raw*1 eof=8195"}, run.handedOn());
    const ChunkInfo& chunk = run.jobs[0]->chunks.front();
    EXPECT_EQ(std::string("abc") + std::string(CHUNK_SIZE - 3, '\0'), std::string(chunk.data.get(), CHUNK_SIZE));
  }
  {
    WriterRun run(recordedSize(8192));
    run.writer.restoreTail(SuspendTail{8192, "abc"});
    const std::optional<SuspendTail> tail = run.writer.prepareClose(8195, true, "");
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(8192u, tail->offset);
    EXPECT_EQ("abc", tail->data);
    run.writer.finishClose();
    EXPECT_EQ(std::vector<std::string>{"data@8192: eof=8192"}, run.handedOn());
  }
  WriterRun mismatch(recordedSize(8192));
  EXPECT_EQ("Suspend buffer offset not match[8192][4096]",
            messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] {
              mismatch.writer.restoreTail(SuspendTail{4096, ""});
            })));
}

TEST(FileJobWriterTest, AGapInsideABlockThatThePreviousVersionCoversIsRefused) {
  WriterRun run(recordedSize(8192), recordedSize(20000));
  run.writer.restoreTail(SuspendTail{8192, "abc"});
  EXPECT_EQ("Not support not-4K-aligned write path[disk/a.img]: data offset[12288], bufEndOff[8195]",
            messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { run.writer.processData(record(12288, CHUNK_SIZE, DataType::ZERO), nullptr); })));
}

}  // namespace
}  // namespace DedupEngine::Worker

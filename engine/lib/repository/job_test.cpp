/*
 * Checks the in-memory jobs that carry file content through the engine, from single chunk records
 * up to the jobs that wrap other jobs. Chunks enter a FileJob or OrderedFileJob, change type as
 * ChunkInfo, and are then grouped into the segments of an AddressedJob. Refusals are compared by
 * the tail of the exception text, so the wording and the enum numbers in those messages are part
 * of what is pinned. The cases build their own jobs and share no state beyond the small factory
 * helpers.
 */
#include <tolvdedup-engine/repository/job.h>

#include <gtest/gtest.h>

#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// The path given here comes back in the expected texts of getEndOffset and setEOF, so changing it
// breaks those comparisons.
std::shared_ptr<const OpenedFile> jobFile() {
  return std::make_shared<OpenedFile>(tolvkit::Path("/Users/a/file.bin"), nullptr, nullptr, 0, 0, "t");
}

// The default size is the one a data chunk must have; other sizes are passed to provoke the
// refusal, as with 100 bytes in AddAndExportKeepTheCount.
Chunk dataChunk(char fill, size_t size = CHUNK_SIZE) {
  auto bytes = std::make_unique<char[]>(size);
  std::memset(bytes.get(), fill, size);
  return Chunk(std::move(bytes), size);
}

// The ChunkInfo constructor refuses Raw, so a raw record is obtained by letting a data job build
// one and moving it out of the job's list before the job is destroyed.
ChunkInfo rawChunk(uint64_t offset) {
  FileJob job(jobFile(), JobType::JobData, 0);
  job._addChunk(offset, dataChunk('r'));
  return std::move(job.chunks.front());
}

TEST(ChunkInfoTest, ConstructionAcceptsOnlyDataLessTypes) {
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { ChunkInfo(0, ChunkType::Raw); })),
            "Invalid chunk type[0]");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { ChunkInfo(0, ChunkType::New); })),
            "Invalid chunk type[1]");
  const ChunkInfo zero(8192, ChunkType::Zero);
  // SHA-256 of 4096 zero bytes.
  const Fingerprint expected = {0xad, 0x7f, 0xac, 0xb2, 0x58, 0x6f, 0xc6, 0xe9, 0x66, 0xc0, 0x04,
                                0xd7, 0xd1, 0xd1, 0x6b, 0x02, 0x4f, 0x58, 0x05, 0xff, 0x7c, 0xb4,
                                0x7c, 0x7a, 0x85, 0xda, 0xbd, 0x8b, 0x48, 0x89, 0x2c, 0xa7};
  EXPECT_EQ(zero.fingerprint, expected);
  // No buffer is attached to a constructed Zero record, so length is 0, while str() still reports
  // the 4096 bytes of the file that the record covers.
  EXPECT_EQ(zero.length, 0u);
  EXPECT_EQ(zero.str(), "type: [Zero], offset: [8192], length: [4096]");
}

TEST(ChunkInfoTest, TypeChangesAndRefusals) {
  ChunkInfo zero(0, ChunkType::Zero);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { zero.setNewType(); })),
            "Invalid chunk type[3] to set new");
  // A refused change must leave the type as it was.
  EXPECT_EQ(zero.type, ChunkType::Zero);

  ChunkInfo fresh = rawChunk(4096);
  // Once a record is New, both setShortType and setZeroTypeOnly refuse it; the number 1 in their
  // messages is the New type.
  fresh.setNewType();
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { fresh.setShortType(); })),
            "Invalid chunk type[1] to change new");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { fresh.setZeroTypeOnly(); })),
            "Invalid chunk type[1] to set empty");

  // A data-less Zero chunk becoming Dup gets zero bytes for the stages after it.
  ChunkInfo dup(0, ChunkType::Zero);
  dup.setDupType(ChunkAddress(1, 2, 3), true);
  EXPECT_EQ(dup.type, ChunkType::Dup);
  // The length grows from 0 to CHUNK_SIZE together with the new buffer. This is an ASSERT because
  // the next checks index into data.
  ASSERT_EQ(dup.length, CHUNK_SIZE);
  EXPECT_EQ(dup.data[0], 0);
  EXPECT_EQ(dup.data[CHUNK_SIZE - 1], 0);
  EXPECT_TRUE(dup.sampled);
  dup.setShortType();
  EXPECT_EQ(dup.type, ChunkType::ShortDup);

  ChunkInfo raw = rawChunk(0);
  raw.setDupType(ChunkAddress(1, 2, 3), false);
  EXPECT_EQ(raw.data[0], 'r');  // its own bytes are kept

  ChunkInfo emptied = rawChunk(0);
  emptied.setZeroType();
  EXPECT_EQ(emptied.type, ChunkType::Zero);
  EXPECT_EQ(emptied.data, nullptr);
  EXPECT_EQ(emptied.fingerprint, zeroBlockFingerprint());
  emptied.setShortType();
  EXPECT_EQ(emptied.type, ChunkType::ShortZero);
  // A record emptied from raw data drops its buffer but keeps its length of 4096, unlike a Zero
  // record built by the constructor, whose length is 0.
  EXPECT_EQ(emptied.length, CHUNK_SIZE);
}

TEST(FileJobTest, AddAndExportKeepTheCount) {
  FileJob job(jobFile(), JobType::JobData, 7);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { job._addChunk(0, dataChunk('a', 100)); })),
            "Invalid chunk[100]");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { job._addChunk(0, Chunk()); })), "Invalid chunk[0]");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { job._addChunk(100, dataChunk('a')); })),
            "Not alinged offset[100]");
  for (uint64_t i = 0; i < 3; ++i) job._addChunk(i * CHUNK_SIZE, dataChunk('a'));
  // One call with a length of two chunks becomes two records in a data job: three data chunks end
  // at 12288, the zero run covers 12288 to 20480, and the count reaches 5.
  job._addChunk(ChunkType::Zero, 3 * CHUNK_SIZE, 2 * CHUNK_SIZE);
  EXPECT_EQ(job.chunkNum, 5u);
  EXPECT_EQ(job.allocChunkNum(), 5u);
  EXPECT_EQ(job.calculateRealSize(), 5 * CHUNK_SIZE);
  EXPECT_EQ(job.getEndOffset(), 5 * CHUNK_SIZE);

  EXPECT_TRUE(job.exportChunk(0).empty());
  EXPECT_EQ(job.chunkNum, 5u);
  // Export takes from the front, so the two records are those at offsets 0 and 4096, and chunkNum
  // has to fall from 5 to 3 with them.
  const auto first = job.exportChunk(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.back().offset, CHUNK_SIZE);
  EXPECT_EQ(job.chunkNum, 3u);
  // Asking for more than is left hands out the remaining 3 instead of failing.
  EXPECT_EQ(job.exportChunk(99).size(), 3u);
  EXPECT_EQ(job.chunkNum, 0u);

  // With no chunk left and no end of file set there is nothing to derive an end offset from, so
  // the call raises.
  const FileJob& open = job;
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { (void)open.getEndOffset(); })),
            "no chunk and not EOF ? [/Users/a/file.bin]");
}

TEST(FileJobTest, RunsGrowOnlyAtTheirEnd) {
  FileJob zero(jobFile(), JobType::JobZero, 0);
  // A zero job keeps a run instead of records: 4096 to 8192, then extended to 12288. The next
  // piece must start exactly at 12288, so 16384 would leave a gap and is refused.
  zero._addChunk(ChunkType::Zero, 4096, 4096);
  zero._addChunk(ChunkType::Zero, 8192, 4096);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { zero._addChunk(ChunkType::Zero, 16384, 4096); })),
            "Invalid offset[16384]");
  // The offset 12288 is the right one here and in the following call, so only the type, and then
  // only the length, can cause the refusal.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { zero._addChunk(ChunkType::Hole, 12288, 4096); })),
            "Invalid ChunkType[6] for JobZero");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { zero._addChunk(ChunkType::Zero, 12288, 100); })),
            "Not alinged offset[12288], leng[100]");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { zero._addChunk(rawChunk(0)); })),
            "Invalid JobType[1]");
  // The four refused calls must not have moved either end of the run, which still spans 4096 to
  // 12288.
  EXPECT_EQ(zero.getOffset(), 4096u);
  EXPECT_EQ(zero.getEndOffset(), 12288u);
  EXPECT_EQ(zero.calculateRealSize(), 8192u);
  EXPECT_EQ(zero.allocChunkNum(), 0u);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { (void)zero.begin(); })),
            "Invalid JobType[1]");
}

TEST(FileJobTest, ConvertTurnsAHoleRunIntoRecords) {
  FileJob hole(jobFile(), JobType::JobHole, 0);
  hole._addChunk(ChunkType::Hole, 40960, 3 * CHUNK_SIZE);
  // A hole run counts as no real data, whereas the zero run in the test above counted its full
  // 8192 bytes.
  EXPECT_EQ(hole.calculateRealSize(), 0u);
  hole.convert();
  EXPECT_EQ(hole.jobType, JobType::JobData);
  EXPECT_EQ(hole.allocChunkNum(), 3u);
  std::vector<uint64_t> offsets;
  for (const ChunkInfo& c : hole.chunks) {
    EXPECT_EQ(c.type, ChunkType::Hole);
    offsets.push_back(c.offset);
  }
  // Three chunks from 40960 in steps of 4096. The records keep the Hole type although the job
  // itself is now a data job, which is also why a second convert is refused.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{40960, 45056, 49152}));
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { hole.convert(); })), "Invalid JobType data");
}

TEST(OrderedFileJobTest, HolesAreGatheredToWholeUnits) {
  struct Case {
    std::vector<uint64_t> feeds;
    uint64_t chunks;
    uint64_t pending;
  };
  // Holes are released in units of 131072 bytes, which is 32 chunks. 65536 twice fills one unit,
  // 196608 leaves 65536 pending, 65536 alone releases nothing, and 131072 twice plus 4096 gives 64
  // chunks with 4096 pending.
  for (const Case& c : {Case{{65536, 65536}, 32, 0}, Case{{196608}, 32, 65536}, Case{{65536}, 0, 65536},
                        Case{{131072, 131072, 4096}, 64, 4096}}) {
    OrderedFileJob job(jobFile(), JobType::JobHole, 8192, 1);
    for (uint64_t feed : c.feeds) job.addChunk(ChunkType::Hole, feed);
    EXPECT_EQ(job.chunkNum, c.chunks) << c.feeds.size();
    EXPECT_EQ(job.pendingHole, c.pending) << c.feeds.size();
    // The start offset is checked only when a unit was released; a job that holds nothing but a
    // pending hole has no chunk yet.
    if (c.chunks > 0) {
      EXPECT_EQ(job.getOffset(), 8192u);
    }
  }
  OrderedFileJob job(jobFile(), JobType::JobData, 0, 1);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { job.addChunk(ChunkType::New, 4096); })),
            "Invalid ChunkType[1]");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { OrderedFileJob(nullptr, JobType::JobData, 100, 0); })),
            "Error: invalid data offset[100]");
}

TEST(OrderedFileJobTest, EndOfFileMustCoverTheWrittenData) {
  OrderedFileJob job(jobFile(), JobType::JobData, 0, 3);
  job.addChunk(dataChunk('x'));
  job.addChunk(dataChunk('y'));
  EXPECT_EQ(job.currentEnd(), 8192u);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { job.setEOF(4096); })),
            "EOFSize is smaller than written size[8192], EOFSize[4096][/Users/a/file.bin]");
  EXPECT_FALSE(job.isEOF());
  // The last chunk may be only partly used, so with 8192 bytes written any size above 4096 reaches
  // into it: 4097 is the smallest accepted and 4096 is refused. A size past the written end is
  // accepted too, and a later call replaces the earlier value.
  for (int64_t size : {4097, 8192, 20000}) {
    job.setEOF(size);
    EXPECT_EQ(job.eofSize, size);
  }
  EXPECT_TRUE(job.isEOF());
}

TEST(AddressedJobTest, SegmentsFollowTheRecords) {
  AddressedJob job(jobFile(), -1, 4);
  std::list<ChunkInfo> records;
  // The records get consecutive addresses (1, 9, 0) to (1, 9, 2) and are expected to land in one
  // segment; the Zero record after them opens the second.
  for (uint16_t i = 0; i < 3; ++i) {
    records.push_back(rawChunk(i * CHUNK_SIZE));
    records.back().setNewType();
    records.back().setNewChunkAddress(ChunkAddress(1, 9, i), false);
  }
  records.emplace_back(3 * CHUNK_SIZE, ChunkType::Zero);
  job.addSegment(std::move(records));
  EXPECT_TRUE(records.empty());
  ASSERT_EQ(job.segments.size(), 2u);
  EXPECT_EQ(job.segments.front().getCount(), 3u);
  EXPECT_EQ(job.segments.front().getFingerprints().size(), 3u);
  // The run starts at 16384, exactly where the Zero record at 12288 ends, so it extends that
  // segment: zeroCount becomes 1 + 2 = 3 and the end moves to 24576.
  job.addSegment(JobType::JobZero, 4 * CHUNK_SIZE, 2 * CHUNK_SIZE);
  EXPECT_EQ(job.segments.size(), 2u);  // the zero run continues
  EXPECT_EQ(job.getEndOffset(), 6 * CHUNK_SIZE);
  EXPECT_EQ(job.getTransferInfo().newCount, 3u);
  EXPECT_EQ(job.getTransferInfo().zeroCount, 3u);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { job.addSegment(JobType::JobHole, 0, 0); })),
            "Invalid empty job[2]");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { job.refBucketingJob(); })),
            "No bucketing job");
  EXPECT_EQ(job.allocChunkNum(), 0u);
}

TEST(WrappedJobTest, EndOfFileComesFromTheWrappedJob) {
  // The size 100 makes the inner job an end-of-file job, and 12 is its sequence id. UpdatingJob
  // receives nothing else, so both answers have to come from the job it wraps.
  auto last = std::make_unique<ComposingJob>(jobFile(), 100, std::list<SegmentInfo>{}, 12);
  const UpdatingJob updating(std::move(last));
  EXPECT_TRUE(updating.isEOF());
  EXPECT_EQ(updating.seqId, 12u);
  // A wrapper without an inner job, or around a default-built one, must answer false instead of
  // failing.
  EXPECT_FALSE(UploadingJob(nullptr).isEOF());
  EXPECT_FALSE(UploadingJob(std::make_unique<BucketingJob>()).isEOF());
}

TEST(OpenedFileTest, SourceCanBeRefusedAndResumeMustExist) {
  auto source = std::make_unique<FileInfo>();
  source->size = 77;
  const OpenedFile file(tolvkit::Path("/a/b"), std::move(source), nullptr, 3, FILE_EXTRA_NO_SOURCE, "target");
  // The flag hides the file info from a Source request only; a Resume request still gets the
  // record of size 77. getResumeFileInfo is a separate lookup and raises because no resume info
  // was passed.
  EXPECT_EQ(file.getSourceFileInfo(SourceReferenceType::Source), nullptr);
  ASSERT_NE(file.getSourceFileInfo(SourceReferenceType::Resume), nullptr);
  EXPECT_EQ(file.getSourceFileInfo(SourceReferenceType::Resume)->size, 77u);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { file.getResumeFileInfo(); })),
            "no resume file info [/a/b]");
  EXPECT_NE(file.chargeInfo, nullptr);
}

}  // namespace
}  // namespace DedupEngine

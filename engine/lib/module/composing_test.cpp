/*
 * Drives ComposingModule with hand-made chunk segments and checks the composition records and file
 * map rows that result. Data takes one path through the fixture: compose() feeds a job,
 * checkpoint() flushes the stage and commits, committedRow() fetches the file's row, and
 * recordMaps() reads back the record that the row points to. An eof of -1 leaves the file open for
 * further jobs, while a size ends it. The stages of a test share repo_, so a later stage or writer
 * builds on what an earlier one committed.
 */
#include <tolvdedup-engine/module/composing.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/module/comp_map_writer.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/back_stage.h>

namespace DedupEngine {
namespace {

namespace dex = tolvkit::exception::DedupEngine;
using testing::BackStageRepo;
using testing::EmittedJobs;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// One map of a record reduced to plain values, so that a whole record can be compared with an
// expected vector by ==.
struct MapView {
  bool zero;
  uint64_t offset;
  uint32_t length;
  uint64_t address;  // 0 for zero maps
  uint16_t repeat;
  bool inherit;
  bool operator==(const MapView&) const = default;
};

// gtest uses this to print maps when a comparison fails; without it a mismatch would show as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const MapView& m) {
  return out << (m.zero ? "zero" : "addr") << "@" << m.offset << "x" << m.length << " a" << m.address << " r"
             << m.repeat << (m.inherit ? " inherit" : "");
}

class ComposingTest : public ::testing::Test {
 protected:
  ComposingTest() : repo_(CompressAlgorithm::None, EncryptAlgorithm::None) {}

  // Takes positions in blocks and turns them into byte offsets: block 4 becomes offset 16384. The
  // address is always in pool 0, and `count` chunks follow one another from `index` in the bucket.
  static SegmentInfo addressed(ChunkType type, uint64_t block, uint64_t bucket, uint16_t index, uint64_t count) {
    return SegmentInfo(type, block * 4096, ChunkAddress(0, bucket, index), count);
  }

  // Returns what the stage reports as its work, which the first test pins to the number of
  // segments. seq_ advances with each call, also across stages of one test and when the stage
  // refuses the job.
  uint64_t compose(ComposingModule& stage, const std::shared_ptr<const OpenedFile>& file, int64_t eof,
                   std::list<SegmentInfo> segments) {
    Module::Report report = 0;
    return stage.run(std::make_unique<ComposingJob>(file, eof, std::move(segments), seq_++), sink_.fn(), report);
  }

  // Flushes the stage and commits the checkpoint.
  void checkpoint(ComposingModule& stage) {
    // The order matters: the flush yields the temporary files, dumpMovedFiles turns them into
    // moves, and completeFlush takes those moves. With no files the commit still runs, with an
    // empty list.
    auto files = stage.flush(sink_.fn());
    std::list<FileMoved> moves;
    if (!files->empty()) moves = files->dumpMovedFiles(repo_.engine->repository, repo_.engine->sessionId);
    repo_.engine->completeFlush(std::move(moves), false);
  }

  // Reads through fileMapRead, so tests call it after completeFlush. A row that is flushed but not
  // yet committed is looked up through fileMapWrite instead.
  FileInfo committedRow(const std::string& path) { return repo_.engine->fileMapRead->get(tolvkit::Path(path)); }

  // Reads the maps from the row's offset until one of length 0 marks the end. The expected status
  // 0 is that of an ended record, so this does not suit a row whose file is still suspended.
  std::vector<MapView> recordMaps(const FileInfo& row) {
    CompositionRead reader(repo_.engine->repository.getCompPath(), row.streamId, row.sessionId, false, true);
    const auto [status, hot, count] = reader.prepare(row.offset);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(status, 0u);
    std::vector<MapView> maps;
    for (ChunkMapRead m = reader.readMap(); m.getLength() != 0; m = reader.readMap()) {
      // Address and repeat are set to 0 for a zero map, so expected values need not depend on what
      // the reader holds there.
      maps.push_back({m.isZeroMap(), m.getOffset(), m.getLength(), m.isZeroMap() ? 0 : m.getAddress().value(),
                      m.isZeroMap() ? uint16_t{0} : m.getRepeat(), m.isInherit()});
    }
    return maps;
  }

  BackStageRepo repo_;
  EmittedJobs sink_;
  uint64_t seq_ = 0;
};

TEST_F(ComposingTest, OneRecordAndOneRowPerFileWithRunsFolded) {
  ComposingModule stage(*repo_.stream);
  auto file = testing::openedFile("/img", 3);
  // New 4 at A and Dup 4 at A + 4 continue one run; then the same 4-chunk run twice more
  // right after (repeats); a zero run, a hole, and one more address run.
  std::list<SegmentInfo> segments = {addressed(ChunkType::New, 0, 9, 0, 4), addressed(ChunkType::Dup, 4, 9, 4, 4),
                                     addressed(ChunkType::Dup, 8, 5, 0, 4), addressed(ChunkType::Dup, 12, 5, 0, 4),
                                     addressed(ChunkType::Dup, 16, 5, 0, 4)};
  // Two adjoining zero segments, blocks 20..21 and 22, must come out as one map of length 3.
  segments.emplace_back(ChunkType::Zero, 20 * 4096, 2);
  segments.emplace_back(ChunkType::Zero, 22 * 4096, 1);
  segments.emplace_back(ChunkType::Hole, 23 * 4096, 2);
  segments.push_back(addressed(ChunkType::New, 25, 9, 8, 1));
  // Nine segments went in: five addressed, two zero, one hole and one addressed. The size ends 100
  // bytes short of block 26, so the last chunk is a partial one.
  EXPECT_EQ(compose(stage, file, 26 * 4096 - 100, std::move(segments)), 9u);
  checkpoint(stage);

  const FileInfo row = committedRow("/img");
  EXPECT_EQ(row.size, 26u * 4096 - 100);
  EXPECT_EQ(row.streamId, repo_.stream->streamId);
  EXPECT_EQ(row.sessionId, static_cast<int64_t>(repo_.engine->sessionId));
  // 20 addressed blocks, 3 zero blocks and the single block 25 make 24. The hole's 2 blocks appear
  // in holeCount alone.
  EXPECT_EQ(row.block, 24u) << "the hole is not in the record";
  EXPECT_EQ(row.statistics.newCount, 5u);
  EXPECT_EQ(row.statistics.dupCount, 16u);
  EXPECT_EQ(row.statistics.zeroCount, 3u);
  EXPECT_EQ(row.statistics.holeCount, 2u);
  // The length of a repeated map covers all its rounds: the 4-chunk run at bucket 5 occurs three
  // times, giving length 12 and repeat 2, the rounds after the first. The hole shows as the jump
  // from block 23 to block 25.
  const std::vector<MapView> expected = {{false, 0, 8, ChunkAddress(0, 9, 0).value(), 0, false},
                                         {false, 8 * 4096, 12, ChunkAddress(0, 5, 0).value(), 2, false},
                                         {true, 20 * 4096, 3, 0, 0, false},
                                         {false, 25 * 4096, 1, ChunkAddress(0, 9, 8).value(), 0, false}};
  EXPECT_EQ(recordMaps(row), expected);
}

TEST_F(ComposingTest, AFileSpanningACheckpointKeepsOneRecordAndGetsASizeZeroRowFirst) {
  ComposingModule stage(*repo_.stream);
  auto file = testing::openedFile("/span");
  compose(stage, file, -1, {addressed(ChunkType::New, 0, 9, 0, 3)});
  // checkpoint() is not used here, because the row and the moves have to be seen between the flush
  // and the commit.
  auto files = stage.flush(sink_.fn());
  const FileInfo suspended = repo_.engine->fileMapWrite->get(tolvkit::Path("/span"));
  // Size 0 marks a file whose record is suspended; the block count already covers the 3 blocks
  // written.
  EXPECT_EQ(suspended.size, 0u);
  EXPECT_EQ(suspended.block, 3u);
  // The stream keeps a nonzero composing offset while a record is open across the checkpoint.
  EXPECT_NE(repo_.stream->composingOffset, 0u);
  auto moves = files->dumpMovedFiles(repo_.engine->repository, repo_.engine->sessionId);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves.front().action, MoveFile::FORCE_RENAME);
  EXPECT_EQ(moves.front().src,
            getCompositionPath(repo_.engine->repository.getCompWritePath(), 0, repo_.engine->sessionId, 0).posix_str());
  // dumpMovedFiles hands the files over, so a second dump would have nothing left to move.
  EXPECT_TRUE(files->empty());
  repo_.engine->completeFlush(std::move(moves), false);

  // Continues at block 3, where the first job stopped, through the same stage and the same
  // OpenedFile.
  compose(stage, file, 5 * 4096, {addressed(ChunkType::New, 3, 9, 3, 2)});
  checkpoint(stage);
  const FileInfo row = committedRow("/span");
  EXPECT_EQ(row.size, 5u * 4096);
  EXPECT_EQ(row.offset, suspended.offset) << "the same record, continued";
  EXPECT_EQ(row.block, 5u);
  // The suspend wrote out the maps held, so the continuation starts a map of its own.
  EXPECT_EQ(recordMaps(row), (std::vector<MapView>{{false, 0, 3, ChunkAddress(0, 9, 0).value(), 0, false},
                                                   {false, 3 * 4096, 2, ChunkAddress(0, 9, 3).value(), 0, false}}));
}

// A record suspended at a committed checkpoint taken over in place by a writer that resumes it:
// the maps so far are counted, not copied, and the record ends as one.
TEST_F(ComposingTest, ASuspendedRecordIsContinuedInPlace) {
  auto file = testing::openedFile("/span");
  {
    ComposingModule stage(*repo_.stream);
    // This file is ended before "/span" starts, as a stage refuses a second file while one is
    // open. Its ended record serves the refusal at the end of the test.
    compose(stage, testing::openedFile("/done"), 4096, {addressed(ChunkType::New, 0, 9, 3, 1)});
    compose(stage, file, -1, {addressed(ChunkType::New, 0, 9, 0, 3), addressed(ChunkType::Zero, 3, 0, 0, 2)});
    checkpoint(stage);
  }
  const FileInfo suspended = committedRow("/span");
  ASSERT_EQ(suspended.size, 0u);
  EngineState& engine = *repo_.engine;
  const uint8_t stream = repo_.stream->streamId;
  const tolvkit::Path dir = engine.repository.getCompPath();
  // Stream, session and offset together locate the suspended record; the offset comes from the
  // committed row.
  const CompAddress head{stream, engine.sessionId, static_cast<uint64_t>(suspended.offset)};

  CompositionWrite writer(engine.repository.getCompWritePath(), stream, engine.sessionId, head.offset, dir);
  writer.resume(head.offset);
  CompCWFile continued(dir, tolvkit::Path("/span"), stream, 0, head, std::nullopt, *engine.extentRefWrite);
  EXPECT_EQ(continued.recordHead(), head.offset);
  // The position is recovered from the record itself: 3 addressed and 2 zero blocks put the next
  // write at 5 * 4096 = 20480.
  EXPECT_EQ(continued.writtenOffset(), 5u * 4096);
  EXPECT_EQ(continued.blockCount(), 5u);
  // Block 4 starts at 16384, before the 20480 already written. The refused chunk must leave no
  // trace, which the block count of 7 and the maps below confirm.
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidRequest>(
                [&] { continued.advance(addressed(ChunkType::New, 4, 9, 5, 1), writer, *engine.extentRefWrite); })),
            "chunks in job are out of order[20480][16384]");
  continued.advance(addressed(ChunkType::New, 5, 9, 5, 2), writer, *engine.extentRefWrite);
  continued.finish(writer, *engine.extentRefWrite);
  EXPECT_EQ(continued.blockCount(), 7u);
  // No stage is involved here, so the test inserts the final row itself. It names the same head
  // offset and now a nonzero size, which turns the suspended file into an ended one.
  engine.fileMapWrite->insert(tolvkit::Path("/span"), 0, timespec{}, 7 * 4096, stream, engine.sessionId, head.offset,
                              continued.statistics(), tolvkit::Path(), continued.blockCount());
  ComposingTempFiles files(stream, writer.getWrittenFiles());
  engine.completeFlush(files.dumpMovedFiles(engine.repository, engine.sessionId), false);
  EXPECT_EQ(recordMaps(committedRow("/span")),
            (std::vector<MapView>{{false, 0, 3, ChunkAddress(0, 9, 0).value(), 0, false},
                                  {true, 3 * 4096, 2, 0, 0, false},
                                  {false, 5 * 4096, 2, ChunkAddress(0, 9, 5).value(), 0, false}}));

  // Only a suspended record of the same hot id is continued.
  const CompAddress ended{stream, engine.sessionId, static_cast<uint64_t>(committedRow("/done").offset)};
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>([&] {
              CompCWFile(dir, tolvkit::Path("/done"), stream, 0, ended, std::nullopt, *engine.extentRefWrite);
            })),
            "invalid status[0] for reference");
}

TEST_F(ComposingTest, GapsComeFromThePreviousVersionMarkedAsInherited) {
  {
    ComposingModule stage(*repo_.stream);
    compose(stage, testing::openedFile("/v"), 8 * 4096, {addressed(ChunkType::New, 0, 9, 0, 8)});
    checkpoint(stage);
  }
  const FileInfo previous = committedRow("/v");
  ComposingModule stage(*repo_.stream);
  // The previous version's row travels with the opened file; it is what lets the stage fill blocks
  // that no job delivers.
  auto next =
      std::make_shared<const OpenedFile>(tolvkit::Path("/v2"), std::make_unique<FileInfo>(previous), nullptr, 0, 0, "");
  // Only blocks 2..3 and 6 changed: 0..1, 4..5 and 7 come from the previous version.
  compose(stage, next, 8 * 4096, {addressed(ChunkType::New, 2, 11, 0, 2), addressed(ChunkType::New, 6, 11, 2, 1)});
  checkpoint(stage);
  // Inherited maps point at the old addresses, cut out of the previous 8-block run: block 4 is
  // index 4 of bucket 9. Block 7 lies behind the last segment and is filled because the size given
  // reaches to block 8.
  const std::vector<MapView> expected = {{false, 0, 2, ChunkAddress(0, 9, 0).value(), 0, true},
                                         {false, 2 * 4096, 2, ChunkAddress(0, 11, 0).value(), 0, false},
                                         {false, 4 * 4096, 2, ChunkAddress(0, 9, 4).value(), 0, true},
                                         {false, 6 * 4096, 1, ChunkAddress(0, 11, 2).value(), 0, false},
                                         {false, 7 * 4096, 1, ChunkAddress(0, 9, 7).value(), 0, true}};
  const FileInfo row = committedRow("/v2");
  EXPECT_EQ(recordMaps(row), expected);
  // Inherited blocks count towards the record's blocks but not as new ones: 8 blocks, of which 3
  // are new.
  EXPECT_EQ(row.block, 8u);
  EXPECT_EQ(row.statistics.newCount, 3u);
}

TEST_F(ComposingTest, RefusesCallsThePipelineNeverMakes) {
  ComposingModule stage(*repo_.stream);
  auto a = testing::openedFile("/a");
  // Leaves "/a" open with its next offset at 5 * 4096 = 20480, which the refusals below build on.
  compose(stage, a, -1, {addressed(ChunkType::New, 4, 9, 0, 1)});
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>(
                [&] { compose(stage, testing::openedFile("/b"), -1, {addressed(ChunkType::New, 0, 9, 1, 1)}); })),
            "Invalid workflow[/a][/b]");
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidRequest>(
                [&] { compose(stage, a, -1, {addressed(ChunkType::New, 0, 9, 1, 1)}); })),
            "chunks in job are out of order[20480][0]");
  // Block 5 is in order, so the size check is what refuses it: the chunk ends at 6 * 4096 = 24576,
  // beyond the given size of 4096.
  EXPECT_EQ(messageTail(raisedMessage<dex::DedupException>(
                [&] { compose(stage, a, 4096, {addressed(ChunkType::New, 5, 9, 1, 1)}); })),
            "written chunk offset[24576] is more than file size, [/a][4096]");
  EXPECT_EQ(messageTail(raisedMessage<tolvkit::exception::InvalidArgument>(
                [&] { ComposingTempFiles(0, {}).merge(std::unique_ptr<ModuleTempFiles>()); })),
            "wrong type");
}

}  // namespace
}  // namespace DedupEngine

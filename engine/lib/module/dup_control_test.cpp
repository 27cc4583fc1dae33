/*
 * Feeds hand-made records to a DupControl and reads the outcome as a string with one letter per
 * record. The DupRun helper appends each record to its list and then lets the control check it, so
 * a run is rewritten in the list as soon as a later record or a flush ends it. The cases sit on
 * both sides of each minimum, 32 duplicates and 4 zeros, and also cover bucket ends, holes,
 * following jobs and refused input.
 */
#include <tolvdedup-engine/module/dup_control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// Classified records fed to a control the way the deduplicating stage feeds them.
class DupRun {
 public:
  void dup(ChunkAddress address) {
    // The Zero type is only a placeholder that setDupType replaces.
    ChunkInfo c(nextOffset(), ChunkType::Zero);
    c.setDupType(address, false);
    push(std::move(c));
  }
  void dups(uint8_t pool, uint64_t bucket, uint16_t firstIdx, int n) {
    for (int i = 0; i < n; ++i) dup(ChunkAddress(pool, bucket, static_cast<uint16_t>(firstIdx + i)));
  }
  void zero() { push(ChunkInfo(nextOffset(), ChunkType::Zero)); }
  void hole() { push(ChunkInfo(nextOffset(), ChunkType::Hole)); }
  void fresh() {
    ChunkInfo c(nextOffset(), std::make_unique<char[]>(CHUNK_SIZE), CHUNK_SIZE);
    c.setNewType();
    push(std::move(c));
  }
  void flush(const FileJob& job) { control.flushRollback(job, records.end()); }

  // One letter per record: D Dup, d ShortDup, Z Zero, z ShortZero, N New, H Hole.
  std::string types() const {
    std::string out;
    // The letters stand in the order of the enum's values, so a Raw record, value 0, prints as a
    // question mark. A reordered enum needs this string changed with it.
    for (const ChunkInfo& c : records) out += "?NDZdzH"[static_cast<int>(c.type)];
    return out;
  }
  // Offsets come from the number of records held, so zero records added one after another are
  // always adjacent.
  uint64_t nextOffset() const { return records.size() * CHUNK_SIZE; }

  DupControl control;
  std::list<ChunkInfo> records;

 private:
  void push(ChunkInfo&& c) {
    // The record has to be in the list first, because a rollback walks back from its position.
    records.push_back(std::move(c));
    control.checkRollback(std::prev(records.end()));
  }
};

std::shared_ptr<const OpenedFile> dupControlFile() {
  return std::make_shared<OpenedFile>(tolvkit::Path("/Users/a/runs.bin"), nullptr, nullptr, 0, 0, "t");
}

TEST(DupControlTest, DuplicateRunsBelowThirtyTwoBecomeShort) {
  for (int length : {31, 32}) {
    SCOPED_TRACE(length);
    DupRun run;
    run.dups(1, 7, 100, length);
    EXPECT_EQ(run.control.hasShortRun(), length < 32);
    run.fresh();
    EXPECT_EQ(run.types(), std::string(length, length < 32 ? 'd' : 'D') + "N");
  }
}

TEST(DupControlTest, RunsFollowAddressesAcrossBucketEnds) {
  DupRun across;
  across.dups(3, 7, 8191 - 15, 16);  // indexes 8176..8191 of bucket 7
  across.dups(3, 8, 0, 16);          // 0..15 of bucket 8 in the same pool
  across.fresh();
  EXPECT_EQ(across.types(), std::string(32, 'D') + "N");

  // The pool change splits the 32 records into two runs of 16, and each is too short by itself.
  DupRun otherPool;
  otherPool.dups(3, 7, 8191 - 15, 16);
  otherPool.dups(4, 8, 0, 16);
  otherPool.fresh();
  EXPECT_EQ(otherPool.types(), std::string(32, 'd') + "N");

  // Index 7 does not follow 5, so the first record turns short at once while the second opens a
  // new run with a count of 1.
  DupRun gap;
  gap.dup(ChunkAddress(1, 2, 5));
  gap.dup(ChunkAddress(1, 2, 7));
  EXPECT_EQ(gap.types(), "dD");
  EXPECT_EQ(gap.control.count(), 1);
}

TEST(DupControlTest, AHoleEndsARunAndContinueDupExtendsIt) {
  DupRun run;
  run.dups(1, 9, 0, 31);
  run.hole();
  EXPECT_EQ(run.types(), std::string(31, 'd') + "H");

  DupRun continued;
  continued.dup(ChunkAddress(1, 9, 0));
  for (uint16_t i = 1; i < 32; ++i) {
    ChunkInfo c(continued.nextOffset(), ChunkType::Zero);
    c.setDupType(ChunkAddress(1, 9, i), false);
    // The control is told before the record enters the list, which works because continueDup reads
    // only the address and never touches the list.
    continued.control.continueDup(c);
    continued.records.push_back(std::move(c));
  }
  EXPECT_FALSE(continued.control.hasShortRun());
  continued.dup(ChunkAddress(1, 9, 32));  // found by lookup, still the next address
  continued.fresh();
  EXPECT_EQ(continued.types(), std::string(33, 'D') + "N");

  DupRun none;
  // A new control has no open run, hence the mode 0 in the message.
  ChunkInfo c(0, ChunkType::Zero);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { none.control.continueDup(c); })),
            "Invalid mode for continueDup[0]");
}

TEST(DupControlTest, ZeroRunsBelowFourBecomeShort) {
  for (int length : {3, 4}) {
    SCOPED_TRACE(length);
    DupRun run;
    for (int i = 0; i < length; ++i) run.zero();
    run.fresh();
    EXPECT_EQ(run.types(), std::string(length, length < 4 ? 'z' : 'Z') + "N");
  }
}

TEST(DupControlTest, FlushKeepsZerosThatAZeroRunContinues) {
  struct Case {
    const char* name;
    JobType type;
    int64_t gapBlocks;
    const char* expected;
  };
  for (const Case& c : {Case{"zero run right after", JobType::JobZero, 0, "ZZ"},
                        Case{"zero run after a gap", JobType::JobZero, 1, "zz"},
                        Case{"hole run right after", JobType::JobHole, 0, "zz"}}) {
    SCOPED_TRACE(c.name);
    DupRun run;
    run.zero();
    run.zero();
    FileJob next(dupControlFile(), c.type, 5);
    // The two zeros take chunks 0 and 1, so a gap of 0 starts the job at chunk 2, where the run
    // continues, and a gap of 1 starts it at chunk 3.
    next._addChunk(c.type == JobType::JobZero ? ChunkType::Zero : ChunkType::Hole,
                   run.nextOffset() + c.gapBlocks * CHUNK_SIZE, 8 * CHUNK_SIZE);
    run.flush(next);
    EXPECT_EQ(run.types(), c.expected);
    EXPECT_EQ(run.control.mode(), ChunkType::Raw);
  }

  DupRun dups;
  // Duplicates get no such extension: a flush ends their run whatever job follows.
  dups.dups(2, 1, 0, 5);
  FileJob last(dupControlFile(), 40960, {});
  dups.flush(last);
  EXPECT_EQ(dups.types(), "ddddd");
}

TEST(DupControlTest, RefusesImpossibleTypesAndCounts) {
  std::list<ChunkInfo> records;
  // Built from data and never classified, this record is still Raw, which the control does not
  // accept.
  records.emplace_back(0, std::make_unique<char[]>(CHUNK_SIZE), CHUNK_SIZE);
  DupControl control;
  EXPECT_EQ(
      messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { control.checkRollback(records.begin()); })),
      "invalid ChunkType[0]");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { rollback(records.end(), -1); })),
            "Invalid rollback count[-1]");
  rollback(records.end(), 0);
  EXPECT_EQ(records.front().type, ChunkType::Raw);
}

}  // namespace
}  // namespace DedupEngine

/*
 * Checks the speed segment from both ends: writers fill slots in a segment under a temporary
 * directory, and the tests compare the raw file bytes as well as what the load functions return.
 * Tests that expect exact times install a hand-moved clock before they create the allocator, since
 * a writer stamps its start on construction. One test forks a reader to cover the use across
 * processes, and the last two check unit texts without any segment.
 */
#include <tolvdedup-engine/parallel/performance.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Parallel {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

const tolvkit::Path kRoot("/repo");
// "bkp-dedup-engine-speed" + md5("/repo") + "_".
const std::string kSegmentName = "bkp-dedup-engine-speed6530f9eb448d96e7552a3c3a29b6cd2b_";

uint64_t wordAt(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Sizes are written as numbers, not taken from the header, so a changed layout fails here. Stream
// 3, stage 5, field 1 is 3 * 488 + 40 + 160 + 8 = 1672.
size_t counter(uint8_t stream, int type, int field) { return stream * 488u + 40u + 32u * type + 8u * field; }

class PerformanceTest : public ::testing::Test {
 protected:
  std::string segmentPath() const { return shm.file(kSegmentName); }
  std::string segment() const { return tolvkit::testing::readFile(segmentPath()); }

  // Must be declared before `dir`, which is initialized from its path.
  tolvkit::testing::TempDir shm;
  const tolvkit::Path dir{shm.path()};
};

TEST_F(PerformanceTest, SegmentLayoutAndSlots) {
  EXPECT_EQ(get_shm_name(kRoot), kSegmentName);
  {
    PerformanceWriterAllocator allocator(kRoot, dir);
    struct stat st {};
    ASSERT_EQ(::lstat(segmentPath().c_str(), &st), 0);
    // 256 slots of 488 bytes.
    EXPECT_EQ(st.st_size, 124928);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
      // The inner scope ends the writer while the allocator lives on, so releasing a slot is seen
      // apart from removing the segment.
      auto writer = allocator.alloc(3);
      writer->updateDoneChunks(ModuleType::Compressing, 77);
      writer->updateDoneChunks(ModuleType::Compressing, 23);
      writer->updateJobCounts(ModuleType::Composing, 9);
      const std::string bytes = segment();
      EXPECT_EQ(bytes.substr(3 * 488, 6), std::string("Agent\0", 6));
      EXPECT_NE(wordAt(bytes, 3 * 488 + 32), 0u);                               // start time
      EXPECT_EQ(wordAt(bytes, counter(3, 5, 1)), 100u);                         // done amount of stage 5
      EXPECT_EQ(wordAt(bytes, counter(3, 13, 0)), 9u);                          // jobs waiting at stage 13
      EXPECT_EQ(wordAt(bytes, counter(3, 0, 3)), wordAt(bytes, 3 * 488 + 32));  // every stage starts idle
      EXPECT_EQ(bytes.find_first_not_of('\0', 4 * 488), std::string::npos);     // other slots untouched
    }
    EXPECT_EQ(segment().find_first_not_of('\0'), std::string::npos);  // the released slot reads free
    // Two different failures: a segment without this stream gives NotFound, and after the
    // allocator is gone the missing segment gives FileNotExist.
    EXPECT_THROW(loadSpeed(kRoot, 3, dir), ex::NotFound);
  }
  EXPECT_FALSE(std::filesystem::exists(segmentPath()));
  EXPECT_THROW(loadSpeed(kRoot, 3, dir), ex::FileNotExist);
}

// A segment left behind, or a link planted at its name, is replaced rather than written through.
TEST_F(PerformanceTest, StaleOrPlantedFileIsReplaced) {
  tolvkit::testing::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  tolvkit::testing::writeFile(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), segmentPath().c_str()), 0);
  {
    PerformanceWriterAllocator allocator(kRoot, dir);
    struct stat st {};
    // lstat does not follow links, so a link left in place would fail the regular file check.
    ASSERT_EQ(::lstat(segmentPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 124928);
  }
  EXPECT_EQ(tolvkit::testing::readFile(victim), "keep me");

  tolvkit::testing::writeFile(segmentPath(), std::string(100, 'x'));
  PerformanceWriterAllocator allocator(kRoot, dir);
  // Full size and all zero: neither the 100 old bytes nor the old length survive.
  EXPECT_EQ(segment(), std::string(124928, '\0'));
}

TEST_F(PerformanceTest, FourWritersLoseNoAddition) {
  PerformanceWriterAllocator allocator(kRoot, dir);
  auto writer = allocator.alloc(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads add to one word, so an addition made of a separate load and store could drop
    // some of the 240000.
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) writer->updateDoneChunks(ModuleType::Deduping, 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wordAt(segment(), counter(0, 3, 1)), 4u * 20000u * 3u);
}

TEST_F(PerformanceTest, IdleBookkeeping) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  PerformanceWriterAllocator allocator(kRoot, dir);
  auto writer = allocator.alloc(1);
  // A new writer counts as idle in each stage, so even the first beginIdle throws.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { writer->beginIdle(ModuleType::LastVersionDeduping); })),
            "can not 'begin' multiple times");
  clock.advanceMicros(1000000);
  writer->endIdle(ModuleType::LastVersionDeduping);  // busy after 1 s idle
  writer->endIdle(ModuleType::LastVersionDeduping);  // already busy: nothing
  writer->updateDoneChunks(ModuleType::LastVersionDeduping, 3000);
  writer->updateJobCounts(ModuleType::LastVersionDeduping, 2);
  writer->updateJobCounts(ModuleType::Chunking, 5);
  clock.advanceMicros(3000000);

  // Elapsed 4 s less 1 s idle leaves 3 s busy, so 3000 units make 1000 per second and a ratio of
  // 75 percent.
  const auto speed = loadSpeed(kRoot, 1, dir);
  ASSERT_EQ(speed.size(), 14u);
  const SpeedInfo& busy = speed.at(ModuleType::LastVersionDeduping);
  EXPECT_DOUBLE_EQ(busy.busySeconds, 3);
  EXPECT_DOUBLE_EQ(busy.elapsedSeconds, 4);
  EXPECT_DOUBLE_EQ(busy.speed, 1000);
  EXPECT_EQ(busy.jobWaiting, 2u);
  EXPECT_EQ(strRatio(busy), "75.00");
  const SpeedInfo& idle = speed.at(ModuleType::Chunking);  // never left idle
  EXPECT_EQ(idle.speed, 0);
  EXPECT_EQ(idle.busySeconds, 0);
  // 5 was stored for this stage, but loadSpeed copies the waiting jobs only for one that has been
  // busy.
  EXPECT_EQ(idle.jobWaiting, 0u);
  EXPECT_DOUBLE_EQ(idle.elapsedSeconds, 4);
  EXPECT_EQ(strRatio(idle), "0.00");

  writer->beginIdle(ModuleType::LastVersionDeduping);
  clock.advanceMicros(2000000);
  writer->endIdle(ModuleType::LastVersionDeduping);
  // 1 s from the start plus the 2 s just ended.
  EXPECT_EQ(wordAt(segment(), counter(1, 2, 2)), 3000000u);  // both idle periods

  // One past the last slot, one below the first, and a slot in range with no writer: the message
  // is the same.
  for (int id : {256, -1, 7}) {
    EXPECT_EQ(messageTail(raisedMessage<ex::NotFound>([&] { loadSpeed(kRoot, id, dir); })),
              "[/repo] not found stream id[" + std::to_string(id) + "]'s speed record");
  }
}

TEST_F(PerformanceTest, PollingReaderSeesThroughputAndFreedSlots) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  PerformanceWriterAllocator allocator(kRoot, dir);
  auto writer = allocator.alloc(4);
  // Leaving idle before the clock moves makes the whole 2 s busy, so 1024 units average 512 per
  // second.
  writer->endIdle(ModuleType::Deduping);
  writer->updateDoneChunks(ModuleType::Deduping, 1024);
  clock.advanceMicros(2000000);

  LastRecord last;
  auto first = loadPerformanceRecord(kRoot, last, dir);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_STREQ(first[0].head.name, "Agent");
  ASSERT_EQ(first[0].records.size(), 14u);
  for (const auto& r : first[0].records) EXPECT_EQ(r.throughput, 0);
  EXPECT_DOUBLE_EQ(first[0].records[3].avgSpeed, 512);
  EXPECT_EQ(first[0].records[0].idleTime, 0u);  // the current idle period does not count

  writer->updateDoneChunks(ModuleType::Deduping, 2048);
  clock.advanceMicros(1000000);
  auto second = loadPerformanceRecord(kRoot, last, dir);
  ASSERT_EQ(second.size(), 1u);
  // 2048 more in the 1 s since the last poll; the total of 3072 prints as 3.00 KB.
  EXPECT_DOUBLE_EQ(second[0].records[3].throughput, 2048);
  EXPECT_EQ(second[0].records[3].getColumnVal(1), "3.00 KB");
  EXPECT_EQ(second[0].records[3].getColumnVal(2), "2.00 KB/sec");
  EXPECT_EQ(second[0].records[3].moduleType, ModuleType::Deduping);
  EXPECT_FALSE(last.slots[4].records.empty());

  // Destroying the writer frees the slot, and the next poll must also drop what `last` kept, or a
  // new stream there would be compared with the old one.
  writer.reset();
  EXPECT_TRUE(loadPerformanceRecord(kRoot, last, dir).empty());
  EXPECT_TRUE(last.slots[4].records.empty());
  EXPECT_EQ(last.slots[4].head.name[0], '\0');
}

// Another process maps the segment read-only and follows the counters as they grow.
TEST_F(PerformanceTest, SecondProcessReadsWhileTheWriterUpdates) {
  constexpr uint64_t kFinal = 5000;
  PerformanceWriterAllocator allocator(kRoot, dir);
  auto writer = allocator.alloc(2);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit 0 only when the counter never went backwards and its final value arrived.
    LastRecord last;
    uint64_t seen = 0;
    (void)!::write(ready[1], "r", 1);
    // A bounded loop, so an amount that does not arrive ends in exit code 4 and not in a hang.
    for (int polls = 0; polls < 2000000; ++polls) {
      const auto streams = loadPerformanceRecord(kRoot, last, dir);
      if (streams.size() != 1 || std::string(streams[0].head.name) != "Agent") ::_exit(2);
      const uint64_t now = streams[0].records[0].doneAmount;
      if (now < seen) ::_exit(3);
      seen = now;
      // _exit skips the destructors inherited from the parent, which would clear the shared slot
      // the parent still writes to.
      if (seen == kFinal) ::_exit(0);
    }
    ::_exit(4);
  }
  char c;
  // Holds the updates back until the child runs, so that its polls can overlap them.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  for (uint64_t i = 0; i < kFinal; ++i) {
    writer->updateDoneChunks(ModuleType::Chunking, 1);
    writer->updateJobCounts(ModuleType::Chunking, i);
  }
  int status = 0;
  // `writer` is still alive here; freeing its slot earlier would make the child exit with 2.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(PerformanceUnitsTest, UnitTexts) {
  struct Case {
    double value;
    const char* bytes;
    const char* chunks;
  };
  const double tb = 1024.0 * 1024 * 1024 * 1024;
  // Limits are inclusive, hence 1024 stays in B and 1000 in C while one more moves up. 1000e12 is
  // exactly 1000 TC, the top of the chunk scale; 1025 TB is past the last unit of both scales and
  // gives an empty text.
  for (const Case& c :
       {Case{0, "0.00 B", "0 C"}, Case{999, "999.00 B", "999 C"}, Case{1000, "1000.00 B", "1000 C"},
        Case{1001, "1001.00 B", "1 KC"}, Case{1024, "1024.00 B", "1 KC"}, Case{1025, "1.00 KB", "1 KC"},
        Case{1536, "1.50 KB", "2 KC"}, Case{1000e12, "909.49 TB", "1000 TC"}, Case{1025 * tb, "", ""}}) {
    EXPECT_EQ(toByteUnit(c.value), c.bytes) << c.value;
    EXPECT_EQ(toChunkUnit(c.value), c.chunks) << c.value;
  }
  EXPECT_EQ(shortenPrecision(2.5, 3), "2.500");
}

TEST(PerformanceUnitsTest, StageUnitsAndColumns) {
  EXPECT_TRUE(isBytesUnit(10));
  EXPECT_FALSE(isBytesUnit(12));
  EXPECT_EQ(messageTail(raisedMessage<ex::Exception>([] { isBytesUnit(14); })), "bad module id [14]");
  PerformanceRecord bytes;
  bytes.moduleType = ModuleType::Uploading;
  bytes.throughput = 2048;
  bytes.jobWaiting = 3;
  bytes.idleTime = 12;
  EXPECT_EQ(bytes.getColumnVal(0), "3");
  EXPECT_EQ(bytes.getColumnVal(2), "2.00 KB/sec");
  EXPECT_EQ(bytes.getColumnVal(4), "12");
  PerformanceRecord chunks;
  chunks.moduleType = ModuleType::Addressing;
  chunks.avgSpeed = 5;
  EXPECT_EQ(chunks.getColumnVal(3), "5 C/sec");
  // Just outside both ends of columns 0 to 4.
  for (int column : {5, -1}) EXPECT_EQ(bytes.getColumnVal(column), "error");
  EXPECT_EQ(PerformanceRecord::DETAIL_COLUMNS.size(), 5u);
}

}  // namespace
}  // namespace DedupEngine::Parallel

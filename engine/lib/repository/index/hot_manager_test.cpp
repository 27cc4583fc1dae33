// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace be = DedupEngine::be;

using DedupEngine::ChunkAddress;
using DedupEngine::FileMoved;
using DedupEngine::HotDataWrite;
using DedupEngine::HotIndexIterator;
using DedupEngine::HotInfo;
using DedupEngine::HotManager;
using DedupEngine::HotRecord;
using DedupEngine::MoveFile;
using DedupEngine::OpenAction;
using DedupEngine::SampleRecord;
using DedupEngine::testing::DebugLog;
using DedupEngine::testing::golden;
using DedupEngine::testing::goldenAddress;
using DedupEngine::testing::goldenKey;
using DedupEngine::testing::readFile;
using DedupEngine::testing::sampleOf;
using DedupEngine::testing::Says;
using DedupEngine::testing::uniqueKey;
using DedupEngine::testing::writeFile;
using tolvkit::testing::raisedMessage;

namespace {

// Drives HotManager against real files in a temporary directory, where one folder plays the
// committed store and a second receives what flush writes. The tests seed committed files or
// buffer samples through add, load an index or content, flush, and then check the returned HotInfo
// list, the id lists and the planned file moves. The moves are only compared, not carried out, so
// the committed folder still has its old files after a flush. Two tests stall a file read on a
// FIFO, which keeps the manager busy on one thread while another calls flush.
constexpr uint32_t kMax = DedupEngine::HOT_MIN_REC_NUM;

// Converts paths to strings in the same order, so that lists can be compared with plain text.
std::list<std::string> texts(const std::list<tolvkit::Path>& paths) {
  std::list<std::string> out;
  for (const auto& p : paths) out.push_back(p.posix_str());
  return out;
}

class HotManagerTest : public ::testing::Test {
 protected:
  // Both folders must exist before a test seeds or flushes files. Members are built before this
  // body runs, so tmp_ is usable here although it is declared last.
  HotManagerTest() {
    std::filesystem::create_directory(hotDir());
    std::filesystem::create_directory(flushDir());
  }

  std::string hotDir() const { return tmp_.file("Hot"); }
  std::string flushDir() const { return tmp_.file("write"); }
  std::string hot(const std::string& name) const { return hotDir() + "/" + name; }
  std::string flushed(const std::string& name) const { return flushDir() + "/" + name; }

  // One number picks both key and address; popular is the value that the hot id's threshold is
  // compared with.
  static SampleRecord sample(uint32_t i, uint16_t hotID, uint32_t popular) {
    return sampleOf(goldenKey(i), goldenAddress(i), hotID, popular);
  }

  // The candidate flag chooses between the .cand and the .idx file of the hot id in that folder.
  static uint64_t recordsIn(const std::string& dir, uint16_t hotID, bool candidate) {
    return HotIndexIterator(dir, hotID, candidate, OpenAction::Read, false).size();
  }

  // Writes count records with distinct keys. The popularity comes from a plain function pointer,
  // so callers can pass only lambdas without captures.
  static void writeCandFile(const std::string& path, uint64_t count, uint32_t (*popular)(uint64_t)) {
    HotDataWrite writer(path);
    for (uint64_t i = 0; i < count; ++i) {
      // Hot id 0 is enough here, because a stored record keeps no hot id; the file name tells
      // which one it belongs to.
      const HotRecord r(sampleOf(uniqueKey(i), ChunkAddress(1, i, 0), 0, popular(i)));
      writer.write(reinterpret_cast<const char*>(r.data()), HotRecord::SIZE);
    }
    writer.flush(true);
  }

  // Holds a FIFO's write end once a reader is blocked opening or reading it.
  class FifoHold {
   public:
    explicit FifoHold(const std::string& path) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      path_ = path;
    }
    // Waits until a reader has opened the FIFO; the reader then blocks in its read.
    void waitForReader() {
      // A non-blocking open for writing fails as long as nobody has the FIFO open for reading, so
      // success proves that the reader has arrived.
      while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closing the only write end turns the reader's blocked read into end of file, which the tests
    // expect to surface as a header read error. Resetting fd_ makes the later call from the
    // destructor harmless.
    void release() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    ~FifoHold() { release(); }

   private:
    std::string path_;
    int fd_ = -1;
  };

  tolvkit::testing::TempDir tmp_;
};

TEST_F(HotManagerTest, UnknownHotIdsGetThresholdOneOnFirstUse) {
  HotManager manager(kMax, hotDir(), {});
  // Hot id 3 is not in the manager's list and so starts with threshold 1: popularity 0 is dropped
  // and popularity 1 is buffered.
  manager.add({sample(1, 3, 0), sample(2, 3, 1)});
  HotManager::Content& content = manager.loadContent(3);
  EXPECT_EQ(content.minPopular(), 1u);
  EXPECT_EQ(content.flags(), 0u);
  EXPECT_EQ(content.bufferedCount(), 1u);
  // Two different failures: id 8 has no content at all, while id 3 has a content that holds only
  // candidates and no index.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { manager.getHotIndex(8); }), Says("hot ID[8] is not loaded"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { manager.getHotIndex(3); }), Says("no loaded hot index"));
  // Empties the buffer, because destroying a manager with candidates left logs an error.
  manager.flush(flushDir());
}

TEST_F(HotManagerTest, CandidatesBelowTheThresholdAreDropped) {
  HotManager manager(kMax, hotDir(), {HotInfo{4, 5, 0}, HotInfo{4, 9, 1}});
  EXPECT_EQ(manager.loadContent(4).minPopular(), 5u) << "a repeated hot id is ignored";
  // The first entry for id 4 sets the threshold to 5. The bound is inclusive, so 4 is dropped and
  // 5 stays.
  manager.add({sample(1, 4, 4), sample(2, 4, 5)});
  EXPECT_EQ(manager.loadContent(4).bufferedCount(), 1u);
  manager.flush(flushDir());
}

TEST_F(HotManagerTest, BufferedCandidatesBecomeACandidateFile) {
  HotManager manager(kMax, hotDir(), {});
  manager.add({sample(1, 3, 2), sample(2, 3, 7), sample(3, 6, 1)});
  const auto [infos, temp] = manager.flush(flushDir());
  // The third field is a bit set of the files a hot id has: 1 for an index, 2 for a candidate
  // file, 3 for both. Here both ids get only a candidate file.
  EXPECT_EQ(infos, (std::list<HotInfo>{HotInfo{3, 1, 2}, HotInfo{6, 1, 2}}));
  EXPECT_EQ(temp.candIDs(), (std::list<uint16_t>{3, 6}));
  EXPECT_TRUE(temp.idxIDs().empty());
  EXPECT_EQ(recordsIn(flushDir(), 3, true), 2u);
  EXPECT_EQ(be::load32(readFile(flushed("3.cand")).data() + 16), 1u) << "extent flag";
  EXPECT_EQ(manager.loadContent(3).bufferedCount(), 0u);

  std::list<FileMoved> moves;
  // Only lists the moves from the flush folder to the committed one; the files stay where they
  // are.
  temp.getFileMoved(hotDir(), flushDir(), moves);
  EXPECT_EQ(moves, (std::list<FileMoved>{{flushed("3.cand"), hot("3.cand"), MoveFile::FORCE_RENAME, true},
                                         {flushed("6.cand"), hot("6.cand"), MoveFile::FORCE_RENAME, true}}));
  EXPECT_EQ(texts(temp.getCommitFile(flushDir())), (std::list<std::string>{flushed("3.cand"), flushed("6.cand")}));
}

TEST_F(HotManagerTest, CandidateFileMergesTheCommittedOne) {
  writeCandFile(hot("3.cand"), 5, [](uint64_t) -> uint32_t { return 4; });
  HotManager manager(kMax, hotDir(), {HotInfo{3, 2, 2}});
  // Popularity 2 just meets the threshold of 2, so the flush writes 5 committed records plus this
  // one, 6 in all.
  manager.add({sample(1, 3, 2)});
  const auto [infos, temp] = manager.flush(flushDir());
  EXPECT_EQ(infos, (std::list<HotInfo>{HotInfo{3, 2, 2}})) << "a store short of maxRecNum keeps the threshold";
  EXPECT_EQ(recordsIn(flushDir(), 3, true), 6u);
}

// A committed file of 1,100,000 candidates and 100,000 buffered ones fill the store: the
// new file keeps the 1,048,576 most popular and their lowest popularity is the new threshold.
TEST_F(HotManagerTest, FullCandidateStoreSetsTheThreshold) {
  // The 1,200,000 records exceed even the store's capacity of 1,048,576 + 131,072 = 1,179,648, so
  // the merge has to select while it is still running. The 20,352 left over then bring the store
  // to 1,068,928, still above the maximum, and a last selection is needed.
  writeCandFile(hot("3.cand"), 1100000, [](uint64_t i) -> uint32_t { return static_cast<uint32_t>(i % 1000) + 1; });
  HotManager manager(kMax, hotDir(), {HotInfo{3, 1, 2}});
  std::list<SampleRecord> samples;
  // Keys start at 2,000,000 to stay clear of the committed keys 0 to 1,099,999.
  for (uint64_t i = 0; i < 100000; ++i)
    samples.push_back(sampleOf(uniqueKey(2000000 + i), ChunkAddress(2, i, 0), 3, 2000));
  manager.add(samples);
  const auto [infos, temp] = manager.flush(flushDir());
  EXPECT_EQ(recordsIn(flushDir(), 3, true), kMax);
  ASSERT_EQ(infos.size(), 1u);
  // 1,100,000 committed records of popularity 1-1000 (1,100 each) and 100,000 of 2000:
  // the 948,576 committed ones kept reach down to popularity 138.
  EXPECT_EQ(infos.front().minPopular, 138u);
  // Reads the file back to check that the reported threshold is really its lowest popularity.
  // Levels 1000 down to 139 give 862 x 1,100 = 948,200 records, and the remaining 376 come from
  // level 138.
  uint32_t lowest = 0xFFFFFFFF;
  for (HotIndexIterator it(flushDir(), 3, true, OpenAction::Read, false); !it.isEnd(); it.advance()) {
    lowest = std::min(lowest, it->getPopular());
  }
  EXPECT_EQ(lowest, 138u);
}

TEST_F(HotManagerTest, ChangedIndexIsWrittenAndConsumesTheCandidateFile) {
  writeFile(hot("1.idx"), golden("hot_index_v1.bin"));
  writeCandFile(hot("1.cand"), 3, [](uint64_t) -> uint32_t { return 2; });
  HotManager manager(kMax, hotDir(), {HotInfo{1, 1, 3}});
  // Loading merges the committed candidate file into the index, so one view finds keys from both
  // files and the index becomes dirty.
  const auto view = manager.loadHotIndexRead(1);
  EXPECT_TRUE(view.find(goldenKey(2).data()).first);
  EXPECT_TRUE(view.find(uniqueKey(1).data()).first);
  const auto [infos, temp] = manager.flush(flushDir());
  // The flags drop from 3 to 1, because the candidates now live in the index and their file is due
  // for removal.
  EXPECT_EQ(infos, (std::list<HotInfo>{HotInfo{1, 1, 1}}));
  EXPECT_EQ(temp.idxIDs(), (std::list<uint16_t>{1}));
  EXPECT_EQ(temp.unlinkCandIDs(), (std::list<uint16_t>{1}));
  EXPECT_EQ(recordsIn(flushDir(), 1, false), 7u);
  std::list<FileMoved> moves;
  temp.getFileMoved(hotDir(), flushDir(), moves);
  // A removal has no source path; its target names the file to unlink.
  EXPECT_EQ(moves, (std::list<FileMoved>{{"", hot("1.cand"), MoveFile::SAFE_UNLINK, true},
                                         {flushed("1.idx"), hot("1.idx"), MoveFile::FORCE_RENAME, true}}));
  EXPECT_EQ(texts(temp.getUnlinkFile(hotDir())), (std::list<std::string>{hot("1.cand")}));
  // The index stays loaded, now clean.
  EXPECT_FALSE(manager.getHotIndex(1)->isDirty());
}

TEST_F(HotManagerTest, UnchangedIndexIsUnloadedAndLoadsAgainLater) {
  writeFile(hot("2.idx"), golden("hot_index_v1.bin"));
  HotManager manager(kMax, hotDir(), {HotInfo{2, 3, 1}, HotInfo{9, 1, 0}});
  manager.loadHotIndexRead(2);
  // Creates a content for an id that has no files. Like id 9 with flags 0, it must not appear in
  // the flush result.
  manager.loadContent(10);
  const auto [infos, temp] = manager.flush(flushDir());
  EXPECT_EQ(infos, (std::list<HotInfo>{HotInfo{2, 3, 1}})) << "hot ids without files are left out";
  EXPECT_TRUE(temp.idxIDs().empty() && temp.candIDs().empty() && temp.unlinkCandIDs().empty());
  EXPECT_FALSE(std::filesystem::exists(flushed("2.idx")));
  // A clean index is released by the flush, unlike a written one, so it must be loaded again
  // before getHotIndex can return it.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { manager.getHotIndex(2); }), Says("no loaded hot index"));
  EXPECT_TRUE(manager.loadHotIndexRead(2).find(goldenKey(3).data()).first);
}

TEST_F(HotManagerTest, MoveListRemovesFirstThenIndexFilesThenCandidateFiles) {
  writeFile(hot("1.idx"), golden("hot_index_v1.bin"));
  writeCandFile(hot("1.cand"), 2, [](uint64_t) -> uint32_t { return 2; });
  writeFile(hot("2.idx"), golden("hot_index_v1.bin"));
  // The ids are given out of order here and in the samples below, while the results come back
  // sorted by hot id.
  HotManager manager(kMax, hotDir(), {HotInfo{2, 1, 1}, HotInfo{1, 1, 3}});
  manager.loadHotIndexRead(1);
  manager.loadHotIndexRead(2);
  // Id 2 has a loaded index, so its sample goes there and 2.idx is rewritten. Ids 3 and 4 have
  // none, so theirs are buffered and become candidate files.
  manager.add({sample(20, 4, 3), sample(21, 2, 3), sample(22, 3, 3)});
  const auto [infos, temp] = manager.flush(flushDir());
  EXPECT_EQ(infos, (std::list<HotInfo>{HotInfo{1, 1, 1}, HotInfo{2, 1, 1}, HotInfo{3, 1, 2}, HotInfo{4, 1, 2}}));
  std::list<FileMoved> moves;
  temp.getFileMoved(hotDir(), flushDir(), moves);
  EXPECT_EQ(moves, (std::list<FileMoved>{{"", hot("1.cand"), MoveFile::SAFE_UNLINK, true},
                                         {flushed("1.idx"), hot("1.idx"), MoveFile::FORCE_RENAME, true},
                                         {flushed("2.idx"), hot("2.idx"), MoveFile::FORCE_RENAME, true},
                                         {flushed("3.cand"), hot("3.cand"), MoveFile::FORCE_RENAME, true},
                                         {flushed("4.cand"), hot("4.cand"), MoveFile::FORCE_RENAME, true}}));
  // Lists only newly written files; the unlinked 1.cand does not belong here.
  EXPECT_EQ(texts(temp.getCommitFile(flushDir())),
            (std::list<std::string>{flushed("1.idx"), flushed("2.idx"), flushed("3.cand"), flushed("4.cand")}));
}

TEST_F(HotManagerTest, ConcurrentFirstRequestsLoadTheIndexOnce) {
  writeFile(hot("1.idx"), golden("hot_index_v1.bin"));
  HotManager manager(kMax, hotDir(), {HotInfo{1, 1, 1}});
  std::vector<DedupEngine::HotIndexRead> views;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto view = manager.loadHotIndexRead(1);
      // Guards only the vector; the load itself runs outside the lock so that the threads really
      // compete.
      std::lock_guard<std::mutex> hold(mutex);
      views.push_back(view);
    });
  }
  for (auto& t : threads) t.join();
  // Equal data shows that the views share one store; a second load would have produced another.
  for (const auto& view : views) EXPECT_EQ(view.data(), views.front().data());
}

TEST_F(HotManagerTest, FlushWhileAContentIsBusyIsABug) {
  // The FIFO stands in for the index file, so the load stops in the middle of its read.
  FifoHold fifo(hot("7.idx"));
  HotManager manager(kMax, hotDir(), {HotInfo{7, 1, 1}});
  std::string loadError;
  // The error text is written by the loader thread and may be read only after the join.
  std::thread loader([&] { loadError = raisedMessage<ex::DataCorrupt>([&] { manager.loadHotIndexRead(7); }); });
  fifo.waitForReader();  // the loader holds the content while it reads the index file
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { manager.flush(flushDir()); }), Says("Bug: invalid workflow"));
  // Must come before the join, since the loader cannot finish while the write end is open.
  fifo.release();
  loader.join();
  EXPECT_THAT(loadError, ::testing::HasSubstr("failed to read index header"));
}

TEST_F(HotManagerTest, FlushWhileAnotherFlushRunsIsABug) {
  FifoHold fifo(hot("9.cand"));
  HotManager manager(kMax, hotDir(), {HotInfo{9, 1, 2}});
  // The flush needs a buffered candidate for id 9; merging it makes the flush read the committed
  // file, here the FIFO.
  manager.add({sample(1, 9, 3)});
  std::string firstError;
  std::thread first([&] { firstError = raisedMessage<ex::DataCorrupt>([&] { manager.flush(flushDir()); }); });
  fifo.waitForReader();  // the first flush merges the committed candidate file
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { manager.flush(flushDir()); }), Says("Bug: invalid workflow"));
  fifo.release();
  first.join();
  EXPECT_THAT(firstError, ::testing::HasSubstr("failed to read index header"));
  // The buffer may be cleared only after the new file is written, or an error would lose
  // candidates.
  EXPECT_EQ(manager.loadContent(9).bufferedCount(), 1u) << "a failed flush keeps the candidates";
}

TEST_F(HotManagerTest, LostCandidatesAreLogged) {
  DebugLog log;
  {
    // The inner scope destroys the manager while the log is still capturing.
    HotManager manager(kMax, hotDir(), {});
    manager.add({sample(1, 3, 2), sample(2, 3, 2)});
  }
  // Both candidates belong to hot id 3, so one line reports them with a count of 2.
  EXPECT_EQ(log.grep("[ERROR]").size(), 1u);
  EXPECT_EQ(log.grep("Destruct Hot content with some cand record left[2]").size(), 1u);
}

}  // namespace
